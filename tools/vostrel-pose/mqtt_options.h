// The --mqtt options of vostrel-pose: where the posture timeline's events,
// the stable posture and frame summaries go, and how the broker is reached.
#ifndef VOSTREL_POSE_MQTT_OPTIONS_H
#define VOSTREL_POSE_MQTT_OPTIONS_H

#include <cstdint>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vostrel_pose {

class NumericOptions;

// The environment variable that may hold the broker credentials,
// "USERNAME:PASSWORD" (--mqtt-credentials names a file of the same form).
inline constexpr const char* kMqttCredentialsVariable = "VOSTREL_MQTT_CREDENTIALS";

struct MqttOptions {
  std::string url;                       // mqtt://host[:port] or mqtts://host[:port]; empty: no broker
  std::string ca_file;                   // with mqtts://: the CA certificates to trust; empty: the system's
  std::string topic = "vostrel/{host}/{input}";  // prefix of every topic; {host}, {input} are filled in
  double frames_hz = 0.0;                // frame summaries per second at most; 0: none
  std::string credentials_file;          // "USERNAME:PASSWORD"; empty: the environment variable, if set
  int64_t queue_limit = 10000;           // unsent events kept in memory at most
  double timeout_s = 10.0;               // for the first answer of the broker, and for the last messages
  bool keep_going = false;               // a broker unusable at the start does not stop the run
  // Filled in from `url` by the check:
  bool tls = false;
  std::string host;
  int port = 0;
};

// The options as registered with the parser, to be checked after parsing.
struct MqttOptionHandles {
  CLI::Option* url = nullptr;
  CLI::Option* others[7] = {};  // every other --mqtt-* option
};

// Registers the --mqtt options with `app`; numbers go through `numbers`.
MqttOptionHandles AddMqttOptions(CLI::App& app, NumericOptions& numbers, MqttOptions& mqtt);

// ensures: empty when the options make sense together (and then `mqtt`'s
// broker fields are filled in); else one message naming the option.
// `posture` tells whether the run has a posture timeline to publish.
std::string CheckMqttOptions(const MqttOptionHandles& handles, bool posture, MqttOptions& mqtt);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_MQTT_OPTIONS_H
