// vostrel-pose --mqtt against a real broker (Debian's mosquitto) that each
// test starts on 127.0.0.1: events, retained state and status, credentials,
// TLS, a broker that is away or restarts, and the bound on waiting messages.
// The videos script the posture of posture.onnx (cli_media.h).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_media.h"
#include "mqtt_broker.h"
#include "pose_process.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// At 10 fps: none from 0 with a one-frame flicker at 2.5 s, head down from
// 3.1 s to 6.5 s, nobody from 6.6 s to the end at 9.0 s.
const std::string kScript = std::string(25, 'N') + "H" + std::string(5, 'N') + std::string(35, 'H') +
                            std::string(25, 'B');
constexpr size_t kScriptEvents = 7;  // started/ended none, started/alert/ended head down, started/ended away

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string State(const Json& posture, const Json& code, const Json& since, const std::string& source) {
  Json j;
  j["posture"] = posture;
  j["code"] = code;
  j["since_ms"] = since;
  j["source"] = source;
  return j.dump();
}

// The script's stable postures, each on …/state as it changes.
std::vector<std::string> ScriptStates(const std::string& source) {
  const Json null = nullptr;
  return {State(null, null, null, source),        State("none", -1, 0.0, source), State(null, null, null, source),
          State("head_down_or_lying", 2, 3100.0, source), State(null, null, null, source),
          State("away", 5, 6600.0, source),       State(null, null, null, source)};
}

// The topics of one run on `video`, for the host the tests run on.
std::string Prefix(const std::string& video) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string level = host;
  for (char& c : level) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return "vostrel/" + level + "/" + video.substr(video.rfind('/') + 1);
}

std::vector<std::string> PoseArgs(const ScratchDir& dir, const std::string& video, int port,
                                  std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"-m", CliFixture("posture.onnx"), "--posture", "--track", "--log",
                                   dir.path("lib.log"), "--events", dir.path("events.jsonl"), "--alert-after",
                                   "head_down_or_lying=3", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(video);
  return args;
}

#define START_BROKER(broker, config)                                                       \
  do {                                                                                     \
    const std::string why = (broker).Start(config);                                        \
    if (!why.empty()) GTEST_SKIP() << "needs Debian's mosquitto broker to run: " << why;   \
  } while (false)

const BrokerConfig kUser{"desk-board", "s3cret-Pa55:word", "", "", 0};

// Every text the run left, where a password must never appear.
std::string AllOutput(const PoseRun& run, const ScratchDir& dir, TestSubscriber& subscriber) {
  std::string all = run.out + run.err;
  for (const char* name : {"lib.log", "events.jsonl"}) all += ReadBytes(dir.path(name));
  for (const MqttMessage& m : subscriber.Messages()) all += m.topic + m.payload;
  return all;
}

TEST(VostrelPose_Mqtt, EventsStateAndStatusReachTheBroker) {
  ScratchDir dir;
  TestBroker broker(dir.dir());
  START_BROKER(broker, kUser);
  TestSubscriber live;
  ASSERT_EQ(live.Connect(broker.port(), "live", kUser), "");
  const std::string video = WriteVideo(dir, "desk.avi", kScript, 10.0);
  const std::string prefix = Prefix(video);

  const auto start = Clock::now();
  const PoseRun run = RunPose(PoseArgs(dir, video, broker.port(), {"--mqtt-frames", "100"}),
                              {"VOSTREL_MQTT_CREDENTIALS=" + kUser.user + ":" + kUser.password});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), kScript.size());

  // The events are the events file's lines, in order, QoS 1, not retained.
  const std::vector<std::string> events = ReadLines(dir.path("events.jsonl"));
  ASSERT_EQ(events.size(), kScriptEvents);
  ASSERT_TRUE(live.WaitFor([](const std::vector<MqttMessage>& m) { return !m.empty() && m.back().payload == "offline"; },
                           10));
  EXPECT_EQ(live.Payloads("/events"), events);
  EXPECT_EQ(live.Payloads("/state"), ScriptStates(video));
  EXPECT_EQ(live.Payloads("/status"), (std::vector<std::string>{"online", "offline"}));
  size_t frames = 0;
  for (const MqttMessage& m : live.Messages()) {
    EXPECT_EQ(m.topic.rfind(prefix + "/", 0), 0u) << m.topic;
    if (Has(m.topic, "/frames")) {
      ++frames;
      EXPECT_EQ(m.qos, 0);
      const Json j = Json::parse(m.payload);
      EXPECT_EQ(j.at("source"), video);
      EXPECT_LE(j.at("people").get<int>(), 1);
    } else {
      EXPECT_EQ(m.qos, 1) << m.topic;
    }
  }
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, static_cast<size_t>(seconds * 100) + 1);
  EXPECT_TRUE(Has(run.err, "vostrel-pose: summary: mqtt published=7 state=7 queued=0 dropped=0 frames=" +
                               std::to_string(frames) + " reconnects=0\n"))
      << run.err;

  // A dashboard that connects later sees the last state and status at once,
  // and no event.
  TestSubscriber later;
  ASSERT_EQ(later.Connect(broker.port(), "later", kUser, "vostrel/#", false), "");
  ASSERT_TRUE(later.WaitFor([](const std::vector<MqttMessage>& m) { return m.size() >= 2; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> retained;
  for (const MqttMessage& m : later.Messages()) {
    EXPECT_TRUE(m.retain) << m.topic;
    retained.push_back(m.topic + " " + m.payload);
  }
  std::sort(retained.begin(), retained.end());
  EXPECT_EQ(retained, (std::vector<std::string>{prefix + "/state " + ScriptStates(video).back(),
                                                prefix + "/status offline"}));
}

// One client for all inputs: each input's events under its own name, the
// client's status under all of them (a '+' there, a wildcard, made the
// broker refuse every topic of such a run).
TEST(VostrelPose_Mqtt, SeveralInputsShareOneClientWhoseStatusNamesThemAll) {
  ScratchDir dir;
  TestBroker broker(dir.dir());
  START_BROKER(broker, kUser);
  TestSubscriber live;
  ASSERT_EQ(live.Connect(broker.port(), "live", kUser), "");
  const std::string first = WriteVideo(dir, "desk1.avi", kScript, 10.0);
  const std::string second = WriteVideo(dir, "desk2.avi", kScript, 10.0);
  std::vector<std::string> args = PoseArgs(dir, first, broker.port());
  args.push_back(second);
  const PoseRun run = RunPose(args, {"VOSTREL_MQTT_CREDENTIALS=" + kUser.user + ":" + kUser.password});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(live.WaitFor([](const std::vector<MqttMessage>& m) { return !m.empty() && m.back().payload == "offline"; },
                           10));
  EXPECT_EQ(live.Payloads(Prefix(first) + "/events").size(), kScriptEvents);
  EXPECT_EQ(live.Payloads(Prefix(second) + "/events").size(), kScriptEvents);
  EXPECT_EQ(live.Payloads(Prefix(first) + ",desk2.avi/status"), (std::vector<std::string>{"online", "offline"}));
}

TEST(VostrelPose_Mqtt, CredentialsComeFromTheEnvironmentOrAFileAndAreNeverShown) {
  ScratchDir dir;
  TestBroker broker(dir.dir());
  START_BROKER(broker, kUser);
  TestSubscriber live;
  ASSERT_EQ(live.Connect(broker.port(), "live", kUser), "");
  const std::string video = WriteVideo(dir, "desk.avi", kScript, 10.0);
  const std::string right = kUser.user + ":" + kUser.password;
  const std::string wrong = kUser.user + ":not-the-Pa55:word";
  {
    std::ofstream(dir.path("right.txt")) << right << "\n";
    std::ofstream(dir.path("wrong.txt")) << wrong;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    size_t frames;     // frame lines on standard output
    std::string says;  // on standard error
  };
  const std::string variable = "VOSTREL_MQTT_CREDENTIALS=";
  const Case cases[] = {
      {"from the environment", {}, {variable + right}, 0, kScript.size(), "published=7 state=7 queued=0"},
      {"from a file, which wins", {"--mqtt-credentials", dir.path("right.txt")}, {variable + wrong}, 0,
       kScript.size(), "published=7 state=7 queued=0"},
      {"a wrong password", {}, {variable + wrong}, 6, 0, "refused the connection: Connection Refused: not authorised"},
      {"none", {}, {}, 6, 0, "refused the connection: Connection Refused: not authorised"},
      {"a wrong password, keeping going",
       {"--mqtt-credentials", dir.path("wrong.txt"), "--mqtt-keep-going", "--mqtt-timeout", "1"}, {}, 6,
       kScript.size(), "published=0 state=0 queued=14 dropped=0"},
      {"a missing file", {"--mqtt-credentials", dir.path("missing.txt")}, {}, 2, 0,
       "error: cannot read the credentials file " + dir.path("missing.txt") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PoseRun run = RunPose(PoseArgs(dir, video, broker.port(), c.args), c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.lines.size(), c.frames) << run.err;
    EXPECT_TRUE(Has(run.err, c.says)) << run.err;
    const std::string all = AllOutput(run, dir, live);
    EXPECT_FALSE(Has(all, "Pa55")) << "a password was shown";
  }
}

TEST(VostrelPose_Mqtt, AnUnreachableBrokerEndsTheRunUnlessItKeepsGoing) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "desk.avi", kScript, 10.0);
  const int port = FreeLoopbackPort();
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
  const PoseRun stop = RunPose(PoseArgs(dir, video, port));
  EXPECT_EQ(stop.exit_code, 6) << stop.err;
  EXPECT_TRUE(stop.out.empty());
  EXPECT_TRUE(Has(stop.err, "vostrel-pose: error: mqtt: cannot use the broker " + url + ": Connection refused\n"))
      << stop.err;

  const PoseRun go = RunPose(PoseArgs(dir, video, port, {"--mqtt-keep-going", "--mqtt-timeout", "1"}));
  EXPECT_EQ(go.exit_code, 6) << go.err;
  EXPECT_EQ(go.lines.size(), kScript.size());
  EXPECT_EQ(ReadLines(dir.path("events.jsonl")).size(), kScriptEvents);
  EXPECT_EQ(Count(go.err, "Connection refused"), 1u) << go.err;
  EXPECT_TRUE(Has(go.err, "the run goes on (--mqtt-keep-going) and keeps trying")) << go.err;
  EXPECT_TRUE(Has(go.err, "vostrel-pose: summary: mqtt published=0 state=0 queued=14 dropped=0 frames=0 reconnects=0\n"))
      << go.err;
}

TEST(VostrelPose_Mqtt, ABrokerRestartedMidRunGetsEveryEventOnceInOrder) {
  ScratchDir dir;
  TestBroker broker(dir.dir());
  START_BROKER(broker, BrokerConfig{});
  TestSubscriber before;
  ASSERT_EQ(before.Connect(broker.port(), "before", BrokerConfig{}, "vostrel/#", false), "");
  TestSubscriber after;
  const std::string video = WriteVideo(dir, "desk.avi", kScript, 10.0);

  // At its first frame the run is held and the broker stopped; the run goes
  // on, its events made while the broker is away; it is held again while the
  // broker comes back and a subscriber is in place.
  std::atomic<int> pid{0};
  std::atomic<bool> held{false};
  std::string restarted = "not restarted";
  std::thread choreography([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(30 * TimeScale());
    while (!held.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!held.load()) return;
    const auto pause = std::chrono::milliseconds(300 * TimeScale());
    std::this_thread::sleep_for(pause);  // what was published reaches `before`
    before.Close();
    broker.Stop();
    ::kill(pid.load(), SIGCONT);
    std::this_thread::sleep_for(pause);  // far longer than the rest of the script takes
    ::kill(pid.load(), SIGSTOP);
    restarted = broker.Restart();
    if (restarted.empty()) restarted = after.Connect(broker.port(), "after", BrokerConfig{}, "vostrel/#", false);
    ::kill(pid.load(), SIGCONT);
  });
  PoseSpawn spawn;
  spawn.at_start = [&](int child) { pid = child; };
  spawn.at_first_line = [&] {
    ::kill(pid.load(), SIGSTOP);
    held = true;
  };
  const PoseRun run = RunPose(PoseArgs(dir, video, broker.port(), {"--mqtt-timeout", "30"}), spawn);
  choreography.join();
  ASSERT_EQ(restarted, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.lines.size(), kScript.size());
  const std::vector<std::string> events = ReadLines(dir.path("events.jsonl"));
  ASSERT_EQ(events.size(), kScriptEvents);
  ASSERT_TRUE(after.WaitFor([](const std::vector<MqttMessage>& m) { return !m.empty() && m.back().payload == "offline"; },
                            20))
      << ReadBytes(dir.path("broker.log"));
  const auto both = [&](const std::string& suffix) {
    std::vector<std::string> all = before.Payloads(suffix);
    for (std::string& p : after.Payloads(suffix)) all.push_back(std::move(p));
    return all;
  };
  EXPECT_EQ(both("/events"), events);
  EXPECT_LT(before.Payloads("/events").size(), kScriptEvents) << "no event was made while the broker was away";
  EXPECT_EQ(both("/state"), ScriptStates(video));
  EXPECT_EQ(both("/status"), (std::vector<std::string>{"online", "online", "offline"}));
  EXPECT_EQ(Count(run.err, "warning: mqtt: lost the connection to mqtt://127.0.0.1:"), 1u) << run.err;
  EXPECT_TRUE(Has(run.err, "vostrel-pose: mqtt: connected to mqtt://127.0.0.1:")) << run.err;
  EXPECT_TRUE(Has(run.err, "published=7 state=7 queued=0 dropped=0 frames=0 reconnects=1\n")) << run.err;
}

TEST(VostrelPose_Mqtt, AFullQueueDropsTheOldestMessages) {
  ScratchDir dir;
  TestBroker broker(dir.dir());
  START_BROKER(broker, BrokerConfig{});
  {
    // The subscriber's session is on record before the broker goes away.
    TestSubscriber first;
    ASSERT_EQ(first.Connect(broker.port(), "live", BrokerConfig{}), "");
  }
  broker.Stop();
  const std::string video = WriteVideo(dir, "desk.avi", kScript, 10.0);
  // All 14 messages wait while the broker is away; the queue keeps 4.
  std::thread choreography([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(30 * TimeScale());
    while (ReadLines(dir.path("events.jsonl")).size() < kScriptEvents && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(broker.Restart(), "");
  });
  const PoseRun run =
      RunPose(PoseArgs(dir, video, broker.port(), {"--mqtt-keep-going", "--mqtt-queue", "4", "--mqtt-timeout", "30"}));
  choreography.join();
  EXPECT_EQ(run.exit_code, 6) << run.err;
  EXPECT_EQ(run.lines.size(), kScript.size());
  EXPECT_EQ(Count(run.err, "the oldest are dropped"), 1u) << run.err;
  EXPECT_TRUE(Has(run.err, "published=2 state=2 queued=0 dropped=10 frames=0 reconnects=0\n")) << run.err;

  TestSubscriber live;
  ASSERT_EQ(live.Connect(broker.port(), "live", BrokerConfig{}), "");
  ASSERT_TRUE(live.WaitFor([](const std::vector<MqttMessage>& m) { return m.size() >= 5; }, 10));
  const std::vector<std::string> events = ReadLines(dir.path("events.jsonl"));
  EXPECT_EQ(live.Payloads("/events"), (std::vector<std::string>{events[5], events[6]}));
  const std::vector<std::string> states = ScriptStates(video);
  EXPECT_EQ(live.Payloads("/state"), (std::vector<std::string>{states[5], states[6]}));
}

TEST(VostrelPose_Mqtt, TlsChecksTheBrokersCertificate) {
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "needs the openssl program";
  ScratchDir dir;
  const std::string ca = dir.path("ca.pem"), ca_key = dir.path("ca.key");
  ASSERT_EQ(RunProgram({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Vostrel test CA"}),
            0);
  // A certificate for the broker's address, and one for another name.
  const auto server_cert = [&](const std::string& name, const std::string& san) {
    const std::string key = dir.path(name + ".key"), csr = dir.path(name + ".csr"), cert = dir.path(name + ".pem");
    std::ofstream(dir.path(name + ".ext")) << "subjectAltName=" << san << "\n";
    EXPECT_EQ(RunProgram({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", key, "-out", csr, "-subj", "/CN=" + name}),
              0);
    EXPECT_EQ(RunProgram({openssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                          cert, "-days", "2", "-extfile", dir.path(name + ".ext")}),
              0);
    return BrokerConfig{"", "", cert, key, 0};
  };
  const BrokerConfig good = server_cert("broker", "IP:127.0.0.1,DNS:localhost");
  const BrokerConfig other = server_cert("other", "DNS:other.example");
  const std::string video = WriteVideo(dir, "desk.avi", kScript, 10.0);
  struct Case {
    const char* name;
    const BrokerConfig* broker;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
  };
  std::vector<Case> cases = {
      {"the CA given", &good, {"--mqtt-ca", ca}, {}, 0},
      {"the system's store, without the CA", &good, {}, {}, 6},
      {"a certificate for another name", &other, {"--mqtt-ca", ca}, {}, 6},
  };
#ifndef VOSTREL_TEST_EMULATED
  // OpenSSL reads the system's store from SSL_CERT_FILE when it is set.
  cases.push_back({"the CA in the system's store", &good, {}, {"SSL_CERT_FILE=" + ca}, 0});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir store;
    TestBroker broker(store.dir());
    START_BROKER(broker, *c.broker);
    std::vector<std::string> args = PoseArgs(dir, video, broker.tls_port(), c.args);
    for (std::string& a : args) {
      if (a.rfind("mqtt://", 0) == 0) a = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port());
    }
    const PoseRun run = RunPose(args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(Has(run.err, "published=7 state=7 queued=0")) << run.err;
    } else {
      EXPECT_TRUE(Has(run.err, "error: mqtt: cannot use the broker mqtts://127.0.0.1:")) << run.err;
      EXPECT_TRUE(Has(run.err, "certificate verify failed")) << run.err;
    }
  }
}

}  // namespace
