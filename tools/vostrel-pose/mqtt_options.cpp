/*
 * Registers the MQTT options with CLI11 and, once the command line is parsed, checks them and
 * splits the broker URL into TLS flag, host and port. AddMqttOptions ties the options to fields of
 * one MqttOptions and returns handles; CheckMqttOptions needs those handles after parsing, because
 * their counts tell an option that was given from one left at its default. Problems come back as
 * the message text, an empty string meaning accepted, and the first one found ends the check.
 */
#include "mqtt_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include <CLI/CLI.hpp>
#include <mosquitto.h>

#include "option_numbers.h"
#include "stream_text.h"

namespace vostrel_pose {
namespace {

// Fills in tls, host and port from "mqtt[s]://host[:port][/]".
std::string ReadBrokerUrl(MqttOptions& m) {
  // Messages quote this masked text instead of m.url, which may hold a user name and password.
  const std::string shown = MaskCredentials(m.url);
  const size_t sep = m.url.find("://");
  // Without "://" the scheme stays empty and is refused next, so sep + 3 below is only reached
  // with a separator found.
  const std::string scheme = sep == std::string::npos ? std::string() : AsciiLower(m.url.substr(0, sep));
  if (scheme != "mqtt" && scheme != "mqtts") return "--mqtt: \"" + shown + "\" is not an mqtt:// or mqtts:// URL";
  m.tls = scheme == "mqtts";
  std::string authority = m.url.substr(sep + 3);
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  // Tested before the path characters, so that "user:pa/ss@host" gets the advice about credentials
  // and not a complaint about a path.
  if (authority.find('@') != std::string::npos) {
    return "--mqtt: " + shown + ": credentials do not go on the command line; give them in a file named by "
           "--mqtt-credentials or in the environment variable " + kMqttCredentialsVariable;
  }
  if (authority.find_first_of("/?#") != std::string::npos) return "--mqtt: " + shown + ": a broker URL has no path";
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {  // [IPv6 address]
    const size_t close = authority.find(']');
    if (close == std::string::npos) return "--mqtt: " + shown + ": the IPv6 address has no closing ]";
    // The brackets are not kept: "[::1]:1884" has close at 4, which gives the host "::1" and the
    // rest ":1884".
    m.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "--mqtt: " + shown + ": unexpected text after the address";
    if (!rest.empty()) port_text = rest.substr(1);
    if (rest == ":") return "--mqtt: " + shown + ": the port is empty";
  } else {
    const size_t colon = authority.find(':');
    // With no colon the count is npos and the whole authority is the host. An IPv6 address without
    // brackets is cut at its first colon: "::1" leaves an empty host, refused below.
    m.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return "--mqtt: " + shown + ": the port is empty";
    }
  }
  if (m.host.empty()) return "--mqtt: " + shown + ": the URL names no host";
  // Unsigned, since a byte above 0x7f in a signed char would be negative and pass for a control
  // character.
  for (const unsigned char c : m.host) {
    if (c <= ' ' || c == 0x7f) return "--mqtt: " + shown + ": the host name holds a blank or a control character";
  }
  m.port = m.tls ? 8883 : 1883;
  if (!port_text.empty()) {
    int64_t port = 0;
    // Signs are refused separately, so "+1883" fails even though its value is in range. The 64-bit
    // value is range-checked before it is narrowed to int.
    if (ParseNumber(port_text, port) != NumberError::kNone || port < 1 || port > 65535 || port_text[0] == '+' ||
        port_text[0] == '-') {
      return "--mqtt: " + shown + ": \"" + port_text + "\" is not a port in 1..65535";
    }
    m.port = static_cast<int>(port);
  }
  return {};
}

// Topic names must be UTF-8 without wildcards or NUL; a leading '$' is the
// broker's own ($SYS).
std::string CheckTopic(const std::string& topic) {
  // Must come first: front() and back() below are undefined on an empty string.
  if (topic.empty()) return "--mqtt-topic: the topic prefix is empty";
  if (topic.front() == '$') return "--mqtt-topic: \"" + topic + "\": topics starting with $ belong to the broker";
  if (topic.back() == '/') return "--mqtt-topic: \"" + topic + "\" ends with /";
  if (topic.find_first_of("+#") != std::string::npos) {
    return "--mqtt-topic: \"" + topic + "\" holds a wildcard (+ or #), which a published topic cannot";
  }
  for (const char ch : topic) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return "--mqtt-topic: the topic prefix holds a control character";
  }
  // The client library's own test, so that what passes here it also takes.
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(std::min<size_t>(topic.size(), 65535))) !=
      MOSQ_ERR_SUCCESS) {
    return "--mqtt-topic: the topic prefix is not UTF-8 text";
  }
  // compare() stops at the end of the string, so a cut-off "{ho" is simply a mismatch. The search
  // resumes one character on, and "{{host}" is refused at its first brace.
  for (size_t open = topic.find('{'); open != std::string::npos; open = topic.find('{', open + 1)) {
    if (topic.compare(open, 6, "{host}") != 0 && topic.compare(open, 7, "{input}") != 0) {
      return "--mqtt-topic: \"" + topic + "\": the only placeholders are {host} and {input}";
    }
  }
  // Counts the bytes as typed, placeholders included. It also refuses whatever exceeds the 65535
  // bytes that the UTF-8 test looks at.
  if (topic.size() > 1024) return "--mqtt-topic: the topic prefix is longer than 1024 bytes";
  return {};
}

}  // namespace

// The options write into the fields of `m` during parsing, so `m` must outlive it.
// CheckMqttOptions relies on the order of `others`: 0 is --mqtt-ca and 3 is --mqtt-credentials.
MqttOptionHandles AddMqttOptions(CLI::App& app, NumericOptions& numbers, MqttOptions& m) {
  const char* group = "Events to an MQTT broker";
  MqttOptionHandles h;
  h.url = app.add_option("--mqtt", m.url,
                         "Publish the posture events, the stable posture and frame summaries to this broker: "
                         "mqtt://host[:port] or mqtts://host[:port] (TLS)")
              ->type_name("URL")
              ->group(group);
  h.others[0] = app.add_option("--mqtt-ca", m.ca_file,
                               "With mqtts://: trust the CA certificates in FILE instead of the system's")
                    ->type_name("FILE")
                    ->group(group);
  h.others[1] = app.add_option("--mqtt-topic", m.topic,
                               "Topic prefix; {host} and {input} are replaced by the host and input names")
                    ->type_name("PREFIX")
                    ->default_str(m.topic)
                    ->group(group);
  h.others[2] = numbers.Add(app, "--mqtt-frames", m.frames_hz, "Frame summaries per second at most (0: none)", true)
                    ->group(group);
  h.others[3] = app.add_option("--mqtt-credentials", m.credentials_file,
                               std::string("A file holding USERNAME:PASSWORD for the broker (default: the "
                                           "environment variable ") +
                                   kMqttCredentialsVariable + ", if set)")
                    ->type_name("FILE")
                    ->group(group);
  h.others[4] = numbers.Add(app, "--mqtt-queue", m.queue_limit,
                            "Unsent events kept in memory at most; beyond, the oldest are dropped", true)
                    ->group(group);
  h.others[5] = numbers.Add(app, "--mqtt-timeout", m.timeout_s,
                            "Seconds to wait for the broker's first answer and, at the end, for unsent messages",
                            true)
                    ->group(group);
  h.others[6] = app.add_flag("--mqtt-keep-going", m.keep_going,
                             "Run even when the broker cannot be used at the start, and keep trying")
                    ->group(group);
  return h;
}

std::string CheckMqttOptions(const MqttOptionHandles& h, bool posture, MqttOptions& m) {
  // Without a broker no value is checked; the first dependent option given, in registration order,
  // is named in the message.
  if (h.url->count() == 0) {
    for (const CLI::Option* o : h.others) {
      if (o->count() > 0) return o->get_name() + " needs --mqtt";
    }
    return {};
  }
  // Goes before the --mqtt-ca test, which reads the m.tls set here.
  std::string problem = ReadBrokerUrl(m);
  if (!problem.empty()) return problem;
  if (!m.ca_file.empty() && !m.tls) return "--mqtt-ca needs an mqtts:// broker";
  // The count separates an empty name that was typed from an option not given; the field is empty
  // in both cases.
  if (h.others[0]->count() > 0 && m.ca_file.empty()) return "--mqtt-ca: the file name is empty";
  if (h.others[3]->count() > 0 && m.credentials_file.empty()) return "--mqtt-credentials: the file name is empty";
  problem = CheckTopic(m.topic);
  if (!problem.empty()) return problem;
  std::ostringstream msg;
  // Stated as the accepted range and negated, so NaN is refused too. Zero passes here, unlike for
  // the timeout below.
  if (!(std::isfinite(m.frames_hz) && m.frames_hz >= 0.0 && m.frames_hz <= 100.0)) {
    msg << "--mqtt-frames: " << m.frames_hz << " is not a rate in 0..100";
    return msg.str();
  }
  if (m.queue_limit < 1 || m.queue_limit > 1000000) {
    msg << "--mqtt-queue: " << m.queue_limit << " is not a count in 1..1000000";
    return msg.str();
  }
  if (!(std::isfinite(m.timeout_s) && m.timeout_s > 0.0 && m.timeout_s <= 3600.0)) {
    msg << "--mqtt-timeout: " << m.timeout_s << " is not a number of seconds above 0 and at most 3600";
    return msg.str();
  }
  // With neither source there would be nothing to publish. The exact comparison works because 0 is
  // itself the setting for no summaries.
  if (!posture && m.frames_hz == 0.0) {
    return "--mqtt publishes the posture timeline (needs --posture) or frame summaries (--mqtt-frames)";
  }
  return {};
}

}  // namespace vostrel_pose
