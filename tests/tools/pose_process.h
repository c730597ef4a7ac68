// Runs the vostrel-pose program as a child process, for end-to-end tests.
#ifndef VOSTREL_TESTS_TOOLS_POSE_PROCESS_H
#define VOSTREL_TESTS_TOOLS_POSE_PROCESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct PoseRun {
  int exit_code = -1;                   // exit status, or 128 + signal
  std::string out;                      // standard output, byte for byte
  std::string err;                      // standard error
  std::vector<nlohmann::ordered_json> lines;   // stdout parsed line by line
  bool stdout_is_json_lines = false;    // every stdout line parsed as an object
};

// How the child is started. It always begins with every signal at its
// default action and none blocked, whatever the test runner set, except
// those in `ignored_signals`.
struct PoseSpawn {
  std::vector<std::string> env;       // "NAME=value" entries added to the inherited environment
  int stop_signal = 0;                // sent as soon as the first JSON line has been written
  std::string stdout_file;            // opened for appending as standard output instead of a capture
  std::string stdin_file;             // read as standard input; empty: /dev/null
  bool close_stdout_after_first_line = false;  // standard output is a pipe whose reader leaves after one line
  std::string cwd;                    // working folder of the child; empty: the test's own
  std::vector<int> ignored_signals;   // ignored from the start, as `nohup` does for SIGHUP
  int64_t file_size_limit = 0;        // RLIMIT_FSIZE in bytes with SIGXFSZ ignored; 0: none
  int timeout_seconds = 120;          // then the child is killed and the test fails
  std::function<void()> at_first_line;  // called once the first JSON line is written, before stop_signal
  std::function<void(int pid)> at_start;  // called with the child's process id as soon as it runs
};

// Runs the program with `args`; out, err and the parsed lines are what the
// child wrote (with `stdout_file`, out stays empty; with
// `close_stdout_after_first_line`, out is the first line).
PoseRun RunPose(const std::vector<std::string>& args, const PoseSpawn& spawn);

// Runs `program` (another of the tree's programs) with `args` as RunPose runs
// vostrel-pose.
PoseRun RunProgram(const std::string& program, const std::vector<std::string>& args, const PoseSpawn& spawn);

// Runs the program with `args`; the environment is inherited, plus the
// "NAME=value" entries of `env`. With `stop_signal` the child receives that
// signal as soon as it has written its first JSON line.
PoseRun RunPose(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                int stop_signal = 0);

// A fresh folder below the test temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// A model written by make_cli_fixtures.py, below $VOSTREL_MODEL_DIR/cli.
std::string CliFixture(const std::string& name);

#endif  // VOSTREL_TESTS_TOOLS_POSE_PROCESS_H
