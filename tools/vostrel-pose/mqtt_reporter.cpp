/*
 * Turns a run's posture events, stable posture and frame summaries into MQTT topics and JSON
 * payloads and hands them to one MqttClient. Open derives a topic prefix per input, the client id
 * and the connection from the options, then starts the client. BeginInput selects the prefix that
 * Events, Stable and Frame publish under, so it comes before them for each input; EndInput closes
 * the input and Finish the run. last_state_ and the fields beside it hold back a stable posture
 * that has not changed.
 */
#include "mqtt_reporter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "exit_codes.h"

namespace vostrel_pose {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, since an empty string is found at every position and
// the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One byte of the zeroed buffer is kept back, so the name ends in a null byte even if gethostname
// cuts it off.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return TopicLevel(name);
}

// Splits at the first ':', so "ann:a:b" gives the user "ann" and the password "a:b". Error
// messages carry `where` but no part of the text, which may hold the password.
bool SplitCredentials(std::string text, MqttConnection& c, std::string& error, const std::string& where) {
  const size_t line_end = text.find('\n');
  if (line_end != std::string::npos) {
    // Line breaks at the end are accepted, even several; any other byte after the first line break
    // is an error.
    if (text.find_first_not_of("\r\n", line_end) != std::string::npos) {
      error = where + " holds more than one line; it must be USERNAME:PASSWORD";
      return false;
    }
    text.erase(line_end);
  }
  // A file with CRLF line ends still has its '\r' here, which would otherwise become part of the
  // password.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return true;  // no credentials
  const size_t colon = text.find(':');
  c.has_username = true;
  c.username = text.substr(0, colon);
  if (c.username.empty()) {
    error = where + " has no user name before the ':'";
    return false;
  }
  // "ann" has no password, while "ann:" has an empty one; the flag keeps the two apart.
  c.has_password = colon != std::string::npos;
  if (c.has_password) c.password = text.substr(colon + 1);
  return true;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. An empty text becomes
// "_", so that a name never leaves a topic level empty.
std::string TopicLevel(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out.empty() ? "_" : out;
}

std::string MqttInputName(const InputEntry& input, int pipeline_ordinal) {
  if (input.kind == InputKind::kPipeline) return "pipeline" + std::to_string(pipeline_ordinal);
  if (input.kind == InputKind::kUrl) {
    std::string rest = input.text.substr(input.text.find("://") + 3);
    const size_t authority_end = rest.find('/');
    // The search for '@' ends at the first '/', so an '@' in the path is not taken for the end of
    // the credentials.
    const size_t at = rest.rfind('@', authority_end);
    if (at != std::string::npos) rest.erase(0, at + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return TopicLevel(rest);
  }
  const std::string& text = input.text;
  std::error_code ec;
  // Up to four digits count as a camera index unless a file or folder of that name exists; "01"
  // gives camera1.
  const bool index = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  if (index && !fs::exists(text, ec)) return "camera" + std::to_string(std::atoi(text.c_str()));
  // Trailing slashes go first, because the filename of "shots/" would be empty.
  std::string path = text;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = fs::path(path).filename().string();
  return TopicLevel(name.empty() || name == "." || name == ".." ? fs::absolute(path, ec).filename().string() : name);
}

// The host goes in first; as Open's host went through TopicLevel it has no braces and cannot bring
// in a new {input}.
std::string TopicPrefix(const std::string& pattern, const std::string& host, const std::string& input) {
  return ReplaceAll(ReplaceAll(pattern, "{host}", host), "{input}", input);
}

std::string MqttClientId(const std::string& host, const std::string& name) {
  const std::string id = "vostrel-" + host + "-" + name;
  // An id of exactly 64 bytes stays whole. A longer one becomes 47 + 1 + 16 = 64 bytes, and the
  // zero padding of the hex digits keeps that length fixed.
  if (id.size() <= 64) return id;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (const unsigned char c : id) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return id.substr(0, 47) + "-" + hex;
}

// A credentials file takes precedence: when one is named the environment variable is not read,
// even if the file is empty.
bool ReadMqttCredentials(const MqttOptions& options, MqttConnection& c, std::string& error) {
  if (!options.credentials_file.empty()) {
    const std::string where = "--mqtt-credentials: " + options.credentials_file;
    std::ifstream in(options.credentials_file, std::ios::binary);
    if (!in) {
      error = "cannot read the credentials file " + options.credentials_file + ": " + std::strerror(errno);
      return false;
    }
    std::string text;
    char buffer[4096];
    // The last, shorter block makes read fail although it delivered bytes; gcount keeps that block
    // from being lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      text.append(buffer, static_cast<size_t>(in.gcount()));
      // Checked after each block, so a file without an end is given up after little more than 64
      // KiB.
      if (text.size() > 65536) {
        error = where + " is larger than 64 KiB; it must be USERNAME:PASSWORD";
        return false;
      }
    }
    return SplitCredentials(std::move(text), c, error, where);
  }
  const char* variable = std::getenv(kMqttCredentialsVariable);
  if (variable == nullptr) return true;
  return SplitCredentials(variable, c, error, std::string("the environment variable ") + kMqttCredentialsVariable);
}

// Keeps a reference to the options, which must therefore outlive the reporter.
MqttReporter::MqttReporter(const PoseOptions& options, std::string host) : options_(options), host_(std::move(host)) {}

std::unique_ptr<MqttReporter> MqttReporter::Open(const PoseOptions& options, const MqttClient::Sink& warn,
                                                 std::string& error, int& exit_code) {
  const MqttOptions& m = options.mqtt;
  std::unique_ptr<MqttReporter> r(new MqttReporter(options, HostName()));
  std::string run_name;
  int pipelines = 0;
  for (const InputEntry& input : options.sources) {
    // The ordinal advances for pipelines alone and starts at 0. prefixes_ gets one entry per
    // source in the same order, which is what makes BeginInput's index valid.
    const std::string name = MqttInputName(input, input.kind == InputKind::kPipeline ? pipelines++ : 0);
    r->prefixes_.push_back(TopicPrefix(m.topic, r->host_, name));
    run_name += (run_name.empty() ? "" : "+") + name;
  }
  MqttConnection c;
  c.host = m.host;
  c.port = m.port;
  c.tls = m.tls;
  c.ca_file = m.ca_file;
  c.client_id = MqttClientId(r->host_, run_name);
  // The status is the client's: with several inputs its {input} names them
  // all, joined by ',' there, since '+' is a wildcard no topic may hold.
  std::string status_name = run_name;
  // TopicLevel leaves no '+' in a name, so this changes just the joints: "a.mp4+camera0" becomes
  // "a.mp4,camera0".
  std::replace(status_name.begin(), status_name.end(), '+', ',');
  c.status_topic = TopicPrefix(m.topic, r->host_, status_name) + "/status";
  c.answer_timeout_s = m.timeout_s;
  if (!ReadMqttCredentials(m, c, error)) {
    exit_code = kExitBadOptions;
    return nullptr;
  }
  // Tested before connecting, so an unreadable certificate file ends as a bad option and not as a
  // broker failure, which --mqtt-keep-going would let pass.
  if (!m.ca_file.empty() && ::access(m.ca_file.c_str(), R_OK) != 0) {
    error = "--mqtt-ca: cannot read " + m.ca_file + ": " + std::strerror(errno);
    exit_code = kExitBadOptions;
    return nullptr;
  }
  r->client_ = std::make_unique<MqttClient>(std::move(c), m.queue_limit, warn);
  const std::string problem = r->client_->Start(m.timeout_s);
  if (!problem.empty()) {
    const std::string text = "mqtt: cannot use the broker " + r->client_->BrokerText() + ": " + problem;
    if (!m.keep_going) {
      error = text;
      exit_code = kExitBroker;
      MqttTotals ignored;
      r->client_->Finish(0.0, ignored);
      return nullptr;
    }
    warn("warning: " + text + "; the run goes on (--mqtt-keep-going) and keeps trying; events wait in memory (at most " +
         std::to_string(m.queue_limit) + ")");
  }
  exit_code = kExitOk;
  return r;
}

// An empty last_state_ means nothing was published for this input yet. Stable tests it first, so
// the other last_ fields may keep their old values.
void MqttReporter::BeginInput(size_t index) {
  input_ = index;
  last_state_.clear();
}

void MqttReporter::Events(const std::vector<std::string>& event_lines) {
  for (const std::string& line : event_lines) client_->Event(prefixes_[input_] + "/events", line);
}

void MqttReporter::Stable(const StablePosture& stable, const std::string& source) {
  // Called every frame, changed a few times a run: the same posture, time
  // and source as last time need no message built to know it is the same.
  const bool same = !last_state_.empty() && stable.code == last_code_ && source == last_source_ &&
                    (!stable.code || stable.since_ms == last_since_ms_);
  if (same) return;
  last_code_ = stable.code;
  last_since_ms_ = stable.since_ms;
  Json j;
  j["posture"] = stable.code ? Json(vostrel::posture_name(*stable.code)) : Json(nullptr);
  j["code"] = stable.code ? Json(*stable.code) : Json(nullptr);
  j["since_ms"] = stable.code ? Json(stable.since_ms) : Json(nullptr);
  j["source"] = source;
  // Invalid UTF-8, possible in a source made from a file name, is replaced; the default handler
  // would throw.
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  last_source_ = source;
  // Fields can differ while the text does not: a NaN since_ms never equals itself, yet is written
  // as null each time.
  if (text == last_state_) return;
  last_state_ = text;
  client_->Retain(prefixes_[input_] + "/state", std::move(text));
}

// Frames that come too early are skipped, not queued. At 2 per second the next one passes 0.5 s
// after the last published, counted from now, so a pause is not followed by a burst. The limit
// carries over from one input to the next.
void MqttReporter::Frame(const vostrel_pose::Frame& frame, const PoseFrameResult& result, int code, bool posture,
                         const StablePosture& stable) {
  if (options_.mqtt.frames_hz <= 0.0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_frame_) return;
  next_frame_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(1.0 / options_.mqtt.frames_hz));
  Json j;
  j["source"] = frame.source;
  j["frame"] = frame.index;
  // Rounds to three decimals: 33.36667 is published as 33.367.
  j["timestamp_ms"] = frame.timestamp_ms ? Json(std::round(*frame.timestamp_ms * 1000.0) / 1000.0) : Json(nullptr);
  j["code"] = code;
  j["people"] = result.det.size();
  j["posture"] = posture && code == 0 ? Json(vostrel::posture_name(result.posture_code)) : Json(nullptr);
  j["stable"] = stable.code ? Json(vostrel::posture_name(*stable.code)) : Json(nullptr);
  client_->Frame(prefixes_[input_] + "/frames", j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Publishes nothing if the input never had a state; otherwise the retained state would go on
// naming a posture after the input has ended.
void MqttReporter::EndInput() {
  if (!last_state_.empty()) Stable(StablePosture{}, last_source_);
}

// A second call adds no second summary line and returns kExitOk, whatever the first returned, so
// the first result is the one to keep.
int MqttReporter::Finish(std::vector<std::string>& lines) {
  if (finished_) return kExitOk;
  finished_ = true;
  MqttTotals t;
  client_->Finish(options_.mqtt.timeout_s, t);
  const int64_t dropped = t.events_dropped + t.states_dropped;
  lines.push_back("summary: mqtt published=" + std::to_string(t.events_published) +
                  " state=" + std::to_string(t.states_published) + " queued=" + std::to_string(t.queued) +
                  " dropped=" + std::to_string(dropped) + " frames=" + std::to_string(t.frames_published) +
                  " reconnects=" + std::to_string(t.reconnects));
  return t.queued > 0 || dropped > 0 ? kExitBroker : kExitOk;
}

}  // namespace vostrel_pose
