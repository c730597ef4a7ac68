// A real MQTT broker (Debian's mosquitto) on 127.0.0.1 for the tests, and a
// subscriber that records what reaches it.
#ifndef VOSTREL_TESTS_TOOLS_MQTT_BROKER_H
#define VOSTREL_TESTS_TOOLS_MQTT_BROKER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

struct mosquitto;
struct mosquitto_message;

// Runs a program to its end with its output discarded; its exit status.
int RunProgram(const std::vector<std::string>& argv);

// A port on 127.0.0.1 nobody listens on right now.
int FreeLoopbackPort();

struct BrokerConfig {
  std::string user;      // non-empty: a password file with this user, no anonymous clients
  std::string password;
  std::string cert;      // non-empty: a TLS listener too, with this certificate and key
  std::string key;
  int port = 0;          // the plain listener; 0: a free one
};

// mosquitto with a store of its own (retained messages and persistent
// sessions survive a restart), in a folder of its own.
class TestBroker {
 public:
  explicit TestBroker(std::string dir) : dir_(std::move(dir)) {}
  ~TestBroker() { Stop(); }
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // ensures: empty when the broker listens; else why not.
  std::string Start(const BrokerConfig& config);
  // The same broker again, on the same ports, with its store.
  std::string Restart() { return Launch(); }
  // SIGTERM, and waits for the broker to end (it saves its store).
  void Stop();

  int port() const { return config_.port; }
  int tls_port() const { return tls_port_; }

 private:
  std::string Launch();

  std::string dir_;
  BrokerConfig config_;
  int tls_port_ = 0;
  int pid_ = -1;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  int qos = 0;
};

// A libmosquitto subscriber on the broker's plain port: QoS 1, a persistent
// session (what is published while it is away waits for it), reconnecting
// by itself.
class TestSubscriber {
 public:
  TestSubscriber() = default;
  ~TestSubscriber();
  TestSubscriber(const TestSubscriber&) = delete;
  TestSubscriber& operator=(const TestSubscriber&) = delete;

  // ensures: empty once subscribed to `filter`; else why not.
  std::string Connect(int port, const std::string& client_id, const BrokerConfig& credentials,
                      const std::string& filter = "vostrel/#", bool persistent = true);
  // Disconnects cleanly: the broker keeps the session (mosquitto 2.0 loses
  // the sessions of clients still connected when it shuts down).
  void Close();
  std::vector<MqttMessage> Messages();
  // Payloads published while subscribed (retained ones handed over on
  // subscribing left out) on topics ending in `suffix`, in order.
  std::vector<std::string> Payloads(const std::string& suffix);
  // ensures: true once `done` holds for the messages so far, false after
  // `seconds` (stretched by VOSTREL_TEST_TIME_SCALE).
  bool WaitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done, double seconds);

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*);

  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MqttMessage> messages_;
  bool subscribed_ = false;
  std::string filter_;
};

#endif  // VOSTREL_TESTS_TOOLS_MQTT_BROKER_H
