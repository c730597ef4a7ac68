// The systemd unit of the tools package, vostrel-pose@.service: systemd's
// own check of it, and its command line run the way systemd would run it
// from the sample conf file, against a broker the test starts.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_media.h"
#include "mqtt_broker.h"
#include "pose_process.h"

namespace {

const std::string kUnit = VOSTREL_SOURCE_DIR "/cmake/debian/vostrel-pose@.service";
const std::string kSampleConf = VOSTREL_SOURCE_DIR "/cmake/debian/camera.conf";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The [Service] settings of the unit, each key with its values in order.
std::multimap<std::string, std::string> ServiceSettings() {
  std::ifstream in(kUnit);
  std::multimap<std::string, std::string> settings;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) settings.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

// NAME=VALUE lines as systemd reads an environment file (comments, blank
// lines, a value in quotes); Environment= assignments likewise.
void ReadAssignments(std::istream& in, std::map<std::string, std::string>& env) {
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    std::string value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    env[Trim(line.substr(0, eq))] = value;
  }
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// ExecStart= as systemd expands it: "$NAME" alone becomes the variable's
// words, "${NAME}" one word; %i the instance, %d the credentials folder.
std::vector<std::string> Expand(const std::string& exec, const std::map<std::string, std::string>& env,
                                const std::string& instance, const std::string& credentials) {
  std::vector<std::string> argv;
  for (const std::string& word : Words(exec)) {
    if (word.size() > 1 && word[0] == '$' && word[1] != '{') {
      const auto it = env.find(word.substr(1));
      if (it != env.end()) {
        for (const std::string& w : Words(it->second)) argv.push_back(w);
      }
      continue;
    }
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word.compare(i, 2, "${") == 0) {
        const size_t close = word.find('}', i);
        const auto it = env.find(word.substr(i + 2, close - i - 2));
        out += it == env.end() ? "" : it->second;
        i = close;
      } else if (word[i] == '%' && i + 1 < word.size()) {
        const char specifier = word[++i];
        out += specifier == 'i' ? instance : specifier == 'd' ? credentials : std::string(1, specifier);
      } else {
        out += word[i];
      }
    }
    argv.push_back(out);
  }
  return argv;
}

// Runs `argv` with standard output and error in one text; its exit status.
int Capture(const std::vector<std::string>& argv, const std::string& output, std::string& text) {
  std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", output};
  args.insert(args.end(), argv.begin(), argv.end());
  const int status = RunProgram(args);
  text = ReadBytes(output);
  return status;
}

TEST(VostrelPose_Unit, SystemdFindsNothingWrongWithTheUnit) {
  const std::string analyze = FindProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "needs systemd-analyze (the systemd package)";
  ScratchDir dir;
  // The program where the package puts it, /usr/bin, is this build's here.
  std::ifstream in(kUnit);
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = text.str();
  const std::string installed = "/usr/bin/vostrel-pose";
  ASSERT_TRUE(Has(unit, "ExecStart=" + installed + " "));
  unit.replace(unit.find(installed), installed.size(), VOSTREL_POSE_EXE);
  const std::string copy = dir.path("vostrel-pose@.service");
  std::ofstream(copy) << unit;
  std::string output;
  EXPECT_EQ(Capture({analyze, "verify", copy}, dir.path("verify.txt"), output), 0) << output;
  EXPECT_EQ(output, "") << "systemd-analyze verify has remarks";
}

TEST(VostrelPose_Unit, TheUnitsCommandLineRunsFromTheSampleConf) {
  ScratchDir dir;
  TestBroker broker(dir.dir());
  const BrokerConfig user{"board", "unit-Pa55", "", "", 0};
  const std::string why = broker.Start(user);
  if (!why.empty()) GTEST_SKIP() << "needs Debian's mosquitto broker to run: " << why;
  TestSubscriber live;
  ASSERT_EQ(live.Connect(broker.port(), "live", user), "");

  // The sample, with this test's camera, broker and model.
  const std::string video = WriteVideo(dir, "desk.avi", std::string(30, 'N') + std::string(30, 'H'), 10.0);
  const std::map<std::string, std::string> ours = {
      {"VOSTREL_INPUT", video},
      {"VOSTREL_MQTT", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
      {"VOSTREL_MODEL", CliFixture("posture.onnx")}};
  std::ifstream sample(kSampleConf);
  std::ostringstream conf;
  for (std::string line; std::getline(sample, line);) {
    const std::string name = line.substr(0, line.find('='));
    conf << (ours.count(name) ? name + "=" + ours.at(name) : line) << "\n";
  }
  std::map<std::string, std::string> env;
  const std::multimap<std::string, std::string> service = ServiceSettings();
  for (auto [it, end] = service.equal_range("Environment"); it != end; ++it) {
    std::istringstream assignments;
    std::string lines;
    for (const std::string& a : Words(it->second)) lines += a + "\n";
    assignments.str(lines);
    ReadAssignments(assignments, env);
  }
  std::istringstream conf_text(conf.str());
  ReadAssignments(conf_text, env);
  for (const auto& [name, value] : ours) EXPECT_EQ(env.at(name), value) << "the sample has no " << name;
  EXPECT_TRUE(Has(env.at("VOSTREL_OPTIONS"), "--track")) << env.at("VOSTREL_OPTIONS");

  // The credential as LoadCredential= hands it over.
  const std::string credentials = dir.path("credentials");
  ::mkdir(credentials.c_str(), 0700);
  std::ofstream(credentials + "/mqtt") << user.user << ":" << user.password << "\n";
  ASSERT_EQ(service.count("ExecStart"), 1u);
  std::vector<std::string> argv = Expand(service.find("ExecStart")->second, env, "desk1", credentials);
  ASSERT_EQ(argv.at(0), "/usr/bin/vostrel-pose");
  argv.erase(argv.begin());

  PoseSpawn spawn;
  spawn.env = {"VOSTREL_MQTT_CREDENTIALS="};  // the unit's credential only
  const PoseRun run = RunPose(argv, spawn);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.lines.size(), 20u);  // --every 3 of 60 frames
  ASSERT_TRUE(live.WaitFor([](const std::vector<MqttMessage>& m) { return !m.empty() && m.back().payload == "offline"; },
                           10));
  EXPECT_EQ(live.Payloads("/status"), (std::vector<std::string>{"online", "offline"}));
  EXPECT_GE(live.Payloads("/events").size(), 3u);
  // What reaches the journal: no line per frame, only the program's own.
  std::istringstream err(run.err);
  for (std::string line; std::getline(err, line);) {
    EXPECT_EQ(line.rfind("vostrel-pose: ", 0), 0u) << line;
  }
  EXPECT_FALSE(Has(run.out + run.err, user.password));
}

}  // namespace
