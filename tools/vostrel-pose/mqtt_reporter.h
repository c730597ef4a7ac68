// What a run of vostrel-pose publishes with --mqtt: topics and payloads of
// the events, the stable posture and frame summaries, on one MqttClient.
#ifndef VOSTREL_POSE_MQTT_REPORTER_H
#define VOSTREL_POSE_MQTT_REPORTER_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vostrel/vostrel.h>

#include "frame_source.h"
#include "mqtt_client.h"
#include "options.h"
#include "posture_events.h"

namespace vostrel_pose {

// `text` with every byte other than A-Z a-z 0-9 . _ - replaced by '_': one
// topic level (no '/', no wildcard), the same on every broker.
std::string TopicLevel(const std::string& text);

// The name of an input in topics and in the client id: the file, folder or
// device name without its folders, `cameraN` for a camera index, the host,
// port and path of a --url (credentials left out), `pipelineN` for the Nth
// --gst-pipeline; always passed through TopicLevel.
std::string MqttInputName(const InputEntry& input, int pipeline_ordinal);

// The topic prefix with {host} and {input} filled in.
std::string TopicPrefix(const std::string& pattern, const std::string& host, const std::string& input);

// "vostrel-<host>-<name>", at most 64 bytes: a longer id keeps its first 47
// bytes and ends in '-' and 16 hex digits of a hash of the whole.
std::string MqttClientId(const std::string& host, const std::string& name);

// Reads "USERNAME:PASSWORD" from --mqtt-credentials or else from
// VOSTREL_MQTT_CREDENTIALS (one line; a final line break is ignored; the
// password may hold ':'; nothing at all: no credentials).
// ensures: false with `error` set (never holding the password) when the file
// cannot be read or the text has no user name.
bool ReadMqttCredentials(const MqttOptions& options, MqttConnection& connection, std::string& error);

class MqttReporter {
 public:
  // Connects before the first frame. `warn` prints one line.
  // ensures: null with `error` and `exit_code` set when the credentials
  // cannot be read (kExitBadOptions) or, without --mqtt-keep-going, the
  // broker cannot be used (kExitBroker); with it, a warning and a reporter
  // that keeps trying.
  static std::unique_ptr<MqttReporter> Open(const PoseOptions& options, const MqttClient::Sink& warn,
                                            std::string& error, int& exit_code);

  // Input `index` of options.sources starts: its first Stable() call
  // publishes, whatever the last input's state was.
  void BeginInput(size_t index);
  void Events(const std::vector<std::string>& event_lines);
  // The stable posture after a frame (or after its input's end), `source`
  // named as in the input's events; published retained when it differs from
  // the last one.
  void Stable(const StablePosture& stable, const std::string& source);
  // A frame summary, at most --mqtt-frames a second.
  void Frame(const vostrel_pose::Frame& frame, const PoseFrameResult& result, int code, bool posture,
             const StablePosture& stable);

  // The input's end: its stable posture is unknown again.
  void EndInput();

  // Sends what is left (for up to --mqtt-timeout seconds) and disconnects.
  // ensures: kExitOk, or kExitBroker when events were dropped or are left
  // unsent; the summary line goes to `lines`.
  int Finish(std::vector<std::string>& lines);

 private:
  MqttReporter(const PoseOptions& options, std::string host);

  const PoseOptions& options_;
  std::string host_;
  std::vector<std::string> prefixes_;  // per input
  std::unique_ptr<MqttClient> client_;
  size_t input_ = 0;
  std::string last_state_;  // the last state published for this input
  std::string last_source_;
  std::optional<int32_t> last_code_;  // what last_state_ was made of
  double last_since_ms_ = 0.0;
  std::chrono::steady_clock::time_point next_frame_{};
  bool finished_ = false;
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_MQTT_REPORTER_H
