// The vostrel-pose option parser, driven in process.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exit_codes.h"
#include "options.h"
#include "stream_text.h"
#include "support/capture_output.h"

namespace {

using vostrel_pose::kExitBadOptions;
using vostrel_pose::kExitOk;
using vostrel_pose::ParseCommandLine;
using vostrel_pose::ParsedCommandLine;
using vostrel_pose::PoseOptions;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ParsedCommandLine Parse(std::vector<std::string> args, PoseOptions& options) {
  args.insert(args.begin(), "vostrel-pose");
  return ParseCommandLine(args, options);
}

TEST(VostrelPose_Options, ParserReturnsTextsAndCodesInsteadOfPrinting) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    int exit_code;
    std::string out;  // expected part of the text for standard output
    std::string err;  // expected part of the text for standard error
  };
  const Case cases[] = {
      {{"--help"}, false, kExitOk, "Usage: vostrel-pose [OPTIONS] inputs...", ""},
      {{"--version"}, false, kExitOk, "vostrel-pose ", ""},
      {{}, false, kExitBadOptions, "", "vostrel-pose: error: inputs is required\nRun with --help for the options.\n"},
      {{"--frobnicate", "x"}, false, kExitBadOptions, "", "frobnicate"},
      {{"--quiet", "--log", "l.txt", "x"}, false, kExitBadOptions, "", "--quiet"},
      {{"--every", "0", "x"}, false, kExitBadOptions, "", "vostrel-pose: error: --every: 0 is not a positive count\n"},
      {{"x"}, true, kExitOk, "", ""},
  };
  CaptureOutput capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PoseOptions options;
    const ParsedCommandLine parsed = Parse(c.args, options);
    EXPECT_EQ(parsed.run, c.run);
    EXPECT_EQ(parsed.exit_code, c.exit_code);
    EXPECT_EQ(parsed.out.empty(), c.out.empty()) << parsed.out;
    EXPECT_TRUE(Has(parsed.out, c.out)) << parsed.out;
    EXPECT_EQ(parsed.err.empty(), c.err.empty()) << parsed.err;
    EXPECT_TRUE(Has(parsed.err, c.err)) << parsed.err;
  }
  PoseOptions options;
  const ParsedCommandLine no_argv = ParseCommandLine({}, options);
  EXPECT_EQ(no_argv.exit_code, kExitBadOptions);
  EXPECT_TRUE(Has(no_argv.err, "inputs is required")) << no_argv.err;
  capture.stop();
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
}

TEST(VostrelPose_Options, NumbersArePlainDecimalText) {
  PoseOptions o;
  const ParsedCommandLine parsed =
      Parse({"-e", "010", "-n", "9223372036854775807", "--det-conf-thresh", "+.5", "--output-fps", "29.97",
             "--min-visible-kpts", "-0", "--shoulder-angle-thresh", "9e1", "a", "b"},
            o);
  ASSERT_TRUE(parsed.run) << parsed.err;
  EXPECT_EQ(o.every, 10) << "leading zeros are decimal, not octal";
  EXPECT_EQ(o.max_frames, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(o.params.det_conf_thresh, 0.5f);
  EXPECT_EQ(o.output_fps, 29.97);
  EXPECT_EQ(o.params.min_visible_kpts, 0);
  EXPECT_EQ(o.params.shoulder_angle_thresh, 90.0f);
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a", "b"}));

  PoseOptions defaults;
  ASSERT_TRUE(Parse({"a"}, defaults).run);
  const VostrelParams library;
  EXPECT_EQ(defaults.every, 1);
  EXPECT_EQ(defaults.max_frames, 0);
  EXPECT_EQ(defaults.output_fps, 0.0);
  EXPECT_EQ(defaults.params.det_conf_thresh, library.det_conf_thresh);
  EXPECT_EQ(defaults.params.min_visible_kpts, library.min_visible_kpts);
  EXPECT_EQ(defaults.params.ear_shoulder_ratio_max, library.ear_shoulder_ratio_max);
}

TEST(VostrelPose_Options, MalformedOrUnrepresentableNumbersAreRefusedNamingTheOption) {
  struct Case {
    std::string option;
    std::string value;
    std::string why;
  };
  const Case cases[] = {
      {"--every", "0x10", "\"0x10\" is not a whole number"},
      {"--every", " 3", "\" 3\" is not a whole number"},
      {"--every", "3 ", "\"3 \" is not a whole number"},
      {"--every", "", "\"\" is not a whole number"},
      {"--every", "1e3", "is not a whole number"},
      {"--every", "+-3", "is not a whole number"},
      {"--every", "9223372036854775808", "too large or too small"},
      {"--every", "-9223372036854775809", "too large or too small"},
      {"--max-frames", "2.0", "is not a whole number"},
      {"--max-frames", "99999999999999999999", "too large or too small"},
      {"--min-visible-kpts", "4294967301", "too large or too small"},
      {"--output-fps", "0x1p4", "\"0x1p4\" is not a number"},
      {"--output-fps", "1e400", "too large or too small"},
      {"--det-conf-thresh", " 0.5", "is not a number"},
      {"--kpt-score-thresh", "0.5f", "is not a number"},
      {"--hand-face-ratio-thresh", "1e39", "too large or too small"},
      {"--wrist-elbow-angle-thresh", "forty", "is not a number"},
      {"--nose-shoulder-ratio-thresh", "1,5", "is not a number"},
      {"--hand-shoulder-ratio-thresh", "", "is not a number"},
      {"--shoulder-angle-thresh", "++1", "is not a number"},
      {"--ear-shoulder-ratio-max", "0.6.1", "is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    PoseOptions o;
    const ParsedCommandLine parsed = Parse({c.option, c.value, "a"}, o);
    EXPECT_FALSE(parsed.run);
    EXPECT_EQ(parsed.exit_code, kExitBadOptions);
    EXPECT_TRUE(Has(parsed.err, "vostrel-pose: error: " + c.option + ": ")) << parsed.err;
    EXPECT_TRUE(Has(parsed.err, c.why)) << parsed.err;
  }
}

// The parser's own reading of a switch's value overflowed into an internal
// error (exit 1) instead of a refusal.
TEST(VostrelPose_Options, SwitchValuesBeyondAWholeNumberAreRefusedNamingTheSwitch) {
  for (const std::string arg : {"--no-progress=99999999999999999999", "--no-progress=-9223372036854775809"}) {
    SCOPED_TRACE(arg);
    PoseOptions o;
    const ParsedCommandLine parsed = Parse({arg, "a"}, o);
    EXPECT_FALSE(parsed.run);
    EXPECT_EQ(parsed.exit_code, kExitBadOptions);
    EXPECT_TRUE(Has(parsed.err, "vostrel-pose: error: " + arg.substr(0, arg.find('=')) + ": ")) << parsed.err;
    EXPECT_TRUE(Has(parsed.err, "too large or too small")) << parsed.err;
  }
}

}  // namespace

namespace {

using vostrel_pose::InputKind;

TEST(VostrelPose_Options, StreamsJoinTheInputsInCommandLineOrder) {
  PoseOptions o;
  const ParsedCommandLine parsed =
      Parse({"a.avi", "--url", "rtsp://cam/1", "b", "--gst-pipeline", "videotestsrc ! appsink", "--url=HTTP://cam/2",
             "--stream-timeout", "2.5"},
            o);
  ASSERT_TRUE(parsed.run) << parsed.err;
  ASSERT_EQ(o.sources.size(), 5u);
  const std::pair<InputKind, std::string> want[] = {{InputKind::kPath, "a.avi"},
                                                    {InputKind::kUrl, "rtsp://cam/1"},
                                                    {InputKind::kPath, "b"},
                                                    {InputKind::kPipeline, "videotestsrc ! appsink"},
                                                    {InputKind::kUrl, "HTTP://cam/2"}};
  for (size_t i = 0; i < o.sources.size(); ++i) {
    EXPECT_EQ(o.sources[i].kind, want[i].first) << i;
    EXPECT_EQ(o.sources[i].text, want[i].second) << i;
  }
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.avi", "b"}));
  EXPECT_EQ(o.stream_timeout_s, 2.5);

  PoseOptions only;
  ASSERT_TRUE(Parse({"--url", "rtsps://cam/1"}, only).run) << "a stream is an input of its own";
  EXPECT_EQ(only.stream_timeout_s, 10.0);
  EXPECT_EQ(only.sources.size(), 1u);
}

TEST(VostrelPose_Options, StreamOptionsAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--url", "file:///etc/passwd"}, "--url: \"file:///etc/passwd\" is not an rtsp://, rtsps://, http:// or https://"},
      {{"--url", "clip.avi"}, "--url: \"clip.avi\" is not an rtsp://"},
      {{"--url", "concat:a.avi|b.avi"}, "--url: \"concat:a.avi|b.avi\" is not"},
      {{"--url", "rtsp://"}, "--url: \"rtsp://\" is not"},
      // A refused URL is shown without its password too.
      {{"--url", "ftp://user:secret@cam/x"}, "--url: \"ftp://user:***@cam/x\" is not"},
      {{"--gst-pipeline", " "}, "--gst-pipeline: the pipeline is empty"},
      {{"--url", "rtsp://cam/1", "--stream-timeout", "0"}, "--stream-timeout: 0 is not a number of seconds above 0"},
      {{"--url", "rtsp://cam/1", "--stream-timeout", "3601"}, "--stream-timeout: 3601 is not"},
      {{"--url", "rtsp://cam/1", "--stream-timeout", "nan"}, "--stream-timeout: nan is not"},
      {{"--url", "rtsp://cam/1", "--stream-timeout", "1s"}, "--stream-timeout: \"1s\" is not a number"},
      {{"a.avi", "--stream-timeout", "5"}, "--stream-timeout needs --url or --gst-pipeline"},
      {{"--inspect-model", "--url", "rtsp://cam/1"}, "excludes"},
      {{"--stream-timeout", "5"}, "vostrel-pose: error: inputs is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PoseOptions o;
    const ParsedCommandLine parsed = Parse(c.args, o);
    EXPECT_FALSE(parsed.run);
    EXPECT_EQ(parsed.exit_code, kExitBadOptions);
    EXPECT_TRUE(Has(parsed.err, c.err)) << parsed.err;
    EXPECT_FALSE(Has(parsed.err, "secret")) << parsed.err;
  }
}

TEST(VostrelPose_Options, PasswordsInStreamTextAreMasked) {
  using vostrel_pose::MaskCredentials;
  const std::pair<std::string, std::string> cases[] = {
      {"rtsp://admin:hunter2@10.0.0.5:554/stream1", "rtsp://admin:***@10.0.0.5:554/stream1"},
      {"http://viewer@cam/x.mjpg", "http://viewer@cam/x.mjpg"},  // a user without a password
      {"https://cam:8443/live?user=a", "https://cam:8443/live?user=a"},
      {"rtsp://u:p@ss@cam/1", "rtsp://u:***@cam/1"},  // the last '@' ends the user information
      {"rtsp://cam/a@b", "rtsp://cam/a@b"},           // an '@' in the path is not a login
      {"rtspsrc location=rtsp://u:pw@cam/1 latency=0 ! decodebin ! appsink location=http://x:y@h",
       "rtspsrc location=rtsp://u:***@cam/1 latency=0 ! decodebin ! appsink location=http://x:***@h"},
      {"videotestsrc ! appsink", "videotestsrc ! appsink"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(MaskCredentials(text), shown) << text;
}

TEST(VostrelPose_Options, MqttBrokerUrlsAreReadAndCheckedWithoutShowingPasswords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: accepted
    bool tls = false;
    std::string host;
    int port = 0;
  };
  const Case cases[] = {
      {{"--mqtt", "mqtt://broker.local"}, "", false, "broker.local", 1883},
      {{"--mqtt", "MQTTS://broker.local:8884/"}, "", true, "broker.local", 8884},
      {{"--mqtt", "mqtts://10.0.0.2"}, "", true, "10.0.0.2", 8883},
      {{"--mqtt", "mqtt://[fd00::2]:1884"}, "", false, "fd00::2", 1884},
      {{"--mqtt", "mqtts://b", "--mqtt-ca", "site-ca.pem"}, "", true, "b", 8883},
      {{"--mqtt", "tcp://broker"}, "--mqtt: \"tcp://broker\" is not an mqtt:// or mqtts:// URL", false, "", 0},
      {{"--mqtt", "mqtt://alice:secret@broker"},
       "--mqtt: mqtt://alice:***@broker: credentials do not go on the command line", false, "", 0},
      {{"--mqtt", "mqtt://broker/topic"}, "a broker URL has no path", false, "", 0},
      {{"--mqtt", "mqtt://"}, "the URL names no host", false, "", 0},
      {{"--mqtt", "mqtt://broker:0"}, "\"0\" is not a port in 1..65535", false, "", 0},
      {{"--mqtt", "mqtt://broker:65536"}, "is not a port", false, "", 0},
      {{"--mqtt", "mqtt://broker:+1"}, "is not a port", false, "", 0},
      {{"--mqtt", "mqtt://broker:"}, "the port is empty", false, "", 0},
      {{"--mqtt", "mqtt://[fd00::2"}, "no closing ]", false, "", 0},
      {{"--mqtt", "mqtt://broker", "--mqtt-ca", "ca.pem"}, "--mqtt-ca needs an mqtts:// broker", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PoseOptions o;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--posture", "x"});
    const ParsedCommandLine parsed = Parse(args, o);
    EXPECT_EQ(parsed.run, c.err.empty()) << parsed.err;
    EXPECT_TRUE(Has(parsed.err, c.err)) << parsed.err;
    EXPECT_FALSE(Has(parsed.err, "secret")) << parsed.err;
    if (c.err.empty()) {
      EXPECT_EQ(o.mqtt.tls, c.tls);
      EXPECT_EQ(o.mqtt.host, c.host);
      EXPECT_EQ(o.mqtt.port, c.port);
    }
  }
}

TEST(VostrelPose_Options, MqttOptionsAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "site/{host}/desk-{input}", "--mqtt-frames", "0.5",
        "--mqtt-queue", "1", "--mqtt-timeout", "0.25", "--mqtt-keep-going"},
       ""},
      {{"--mqtt", "mqtt://b", "--mqtt-frames", "2"}, ""},  // frame summaries need no posture
      {{"--mqtt", "mqtt://b"}, "--mqtt publishes the posture timeline (needs --posture) or frame summaries"},
      {{"--posture", "--mqtt-frames", "2"}, "--mqtt-frames needs --mqtt"},
      {{"--posture", "--mqtt-credentials", "c.txt"}, "--mqtt-credentials needs --mqtt"},
      {{"--posture", "--mqtt-keep-going"}, "--mqtt-keep-going needs --mqtt"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-frames", "101"}, "--mqtt-frames: 101 is not a rate in 0..100"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-frames", "-1"}, "--mqtt-frames: -1 is not a rate"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-queue", "0"}, "--mqtt-queue: 0 is not a count in 1..1000000"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-queue", "1e3"}, "--mqtt-queue: \"1e3\" is not a whole number"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-timeout", "0"}, "--mqtt-timeout: 0 is not a number of seconds"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a/#"}, "holds a wildcard"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a/+/b"}, "holds a wildcard"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "$SYS/x"}, "topics starting with $ belong to the broker"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a/"}, "ends with /"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", ""}, "the topic prefix is empty"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a/{camera}"}, "the only placeholders are {host} and {input}"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a\xff"}, "is not UTF-8 text"},
      // What the client library refuses too: an overlong form, a surrogate, a C1 control.
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a\xc0\x80"}, "is not UTF-8 text"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a\xed\xa0\x80"}, "is not UTF-8 text"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a\xc2\x85"}, "is not UTF-8 text"},
      {{"--posture", "--mqtt", "mqtt://b", "--mqtt-topic", "a\x01b"}, "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PoseOptions o;
    std::vector<std::string> args = c.args;
    args.push_back("x");
    const ParsedCommandLine parsed = Parse(args, o);
    EXPECT_EQ(parsed.run, c.err.empty()) << parsed.err;
    EXPECT_EQ(parsed.exit_code, c.err.empty() ? kExitOk : kExitBadOptions);
    EXPECT_TRUE(Has(parsed.err, c.err)) << parsed.err;
  }
  PoseOptions o;
  ASSERT_TRUE(Parse({"--posture", "--mqtt", "mqtt://b", "x"}, o).run);
  EXPECT_EQ(o.mqtt.topic, "vostrel/{host}/{input}");
  EXPECT_EQ(o.mqtt.queue_limit, 10000);
  EXPECT_EQ(o.mqtt.frames_hz, 0.0);
  EXPECT_FALSE(o.mqtt.keep_going);
}

TEST(VostrelPose_Options, PasswordPropertiesInPipelinesAreMasked) {
  using vostrel_pose::MaskPipelineSecrets;
  const std::pair<std::string, std::string> cases[] = {
      {"souphttpsrc user-id=viewer user-pw=SECRET location=http://cam/x ! jpegdec ! appsink",
       "souphttpsrc user-id=viewer user-pw=*** location=http://cam/x ! jpegdec ! appsink"},
      {"rtspsrc proxy-pw=SECRET!decodebin ! appsink", "rtspsrc proxy-pw=***!decodebin ! appsink"},
      {"x Password=\"two words\" y", "x Password=*** y"},
      {"x db-passwd='it''s' y", "x db-passwd=*** y"},
      {"x PASSWORD=a\"b c\"d ! y", "x PASSWORD=*** ! y"},
      {"x my_password=\"a \\\" b\" ! y", "x my_password=*** ! y"},  // an escaped quote stays inside
      {"x bin::src::user-pw=SECRET", "x bin::src::user-pw=***"},
      {"x user-pw=\"unterminated", "x user-pw=***"},
      {"x user-pw= y", "x user-pw=*** y"},
      {"x user-pw=a=b pw=kept pwd=kept", "x user-pw=*** pw=kept pwd=kept"},
      {"rtspsrc location=rtsp://u:pw@cam/1 user-pw=p ! appsink", "rtspsrc location=rtsp://u:***@cam/1 user-pw=*** ! appsink"},
      {"videotestsrc num-buffers=2 ! video/x-raw,format=NV12 ! appsink",
       "videotestsrc num-buffers=2 ! video/x-raw,format=NV12 ! appsink"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(MaskPipelineSecrets(text), shown) << text;
}

TEST(VostrelPose_Options, UrlSchemesAreOpenedInLowerCase) {
  using vostrel_pose::WithLowerCaseScheme;
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://Cam/A.mjpg", "http://Cam/A.mjpg"},
      {"RtSpS://u:P@cam/1", "rtsps://u:P@cam/1"},
      {"rtsp://cam/HTTP://x", "rtsp://cam/HTTP://x"},
  };
  for (const auto& [url, opened] : cases) EXPECT_EQ(WithLowerCaseScheme(url), opened) << url;
}

}  // namespace
