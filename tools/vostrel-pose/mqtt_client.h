// The MQTT client of vostrel-pose (libmosquitto): one connection to one
// broker, kept up by a network thread of its own, with the unsent events in
// a bounded queue.
#ifndef VOSTREL_POSE_MQTT_CLIENT_H
#define VOSTREL_POSE_MQTT_CLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vostrel_pose {

// How to reach the broker and what it is told about this client.
struct MqttConnection {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string ca_file;        // with `tls`: the CA certificates; empty: the system's store
  bool has_username = false;  // credentials are sent only when there is a user name
  std::string username;
  bool has_password = false;
  std::string password;       // never written anywhere
  std::string client_id;
  std::string status_topic;   // "online" on every connection, "offline" at the end and as the last will
  int keepalive_s = 30;
  double answer_timeout_s = 10.0;  // longest wait for the broker's answer to a connection
};

// What became of the messages of a run.
struct MqttTotals {
  int64_t events_published = 0;  // acknowledged by the broker
  int64_t states_published = 0;  // acknowledged (restatements after a reconnection not counted)
  int64_t queued = 0;            // events and states still unacknowledged when the client stopped
  int64_t events_dropped = 0;    // discarded, the oldest message first, when the queue was full
  int64_t states_dropped = 0;
  int64_t frames_published = 0;  // QoS 0 messages handed to the connection
  int64_t reconnects = 0;        // connections made after the first
};

// Events and states (retained) are QoS 1 and share one queue, kept in order
// until the broker acknowledges them: across a lost connection they are sent
// again, from the oldest unacknowledged one on, after each topic's newest
// acknowledged state (a broker restarted without its store has lost it).
// Frames are QoS 0 and sent only while connected. Every call may come from
// any thread; the broker is only ever spoken to by the client's own thread.
class MqttClient {
 public:
  using Sink = std::function<void(const std::string&)>;

  // `warn` receives the lines about the connection (from the network thread).
  // At most `queue_limit` events and states wait; beyond, the oldest go.
  MqttClient(MqttConnection connection, int64_t queue_limit, Sink warn);
  // Stops the network thread if Finish did not.
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the network thread and waits up to `timeout_s` for the first
  // connection to be accepted.
  // ensures: empty when connected; else why not (the thread goes on trying).
  std::string Start(double timeout_s);

  void Event(const std::string& topic, std::string payload);
  void Retain(const std::string& topic, std::string payload);
  void Frame(const std::string& topic, std::string payload);

  // Sends what is still unsent for up to `timeout_s`, then "offline" on the
  // status topic, disconnects and stops the thread. Counts go to `totals`.
  // ensures: false when the thread is stuck in the system (a connection
  // attempt that does not return) and was left behind: the process must
  // then end with _exit.
  bool Finish(double timeout_s, MqttTotals& totals);

  // "mqtt://host:port" or "mqtts://host:port", for messages.
  std::string BrokerText() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// True when a client's network thread was left behind by Finish: the
// process must then end with _exit rather than run the static destructors.
bool MqttThreadsLeftBehind();

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_MQTT_CLIENT_H
