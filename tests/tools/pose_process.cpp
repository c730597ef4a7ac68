/*
 * Starts a program with chosen streams, environment, signals and limits, waits for it under a
 * deadline and collects its exit code and output. Arguments and environment are laid out before
 * the fork, StartChild sets up the child up to the exec, and the parent then triggers the
 * requested callbacks or signal and polls for the end. Output normally goes through files in a
 * scratch folder that lives as long as the call; a pipe replaces standard output when the reader
 * is to leave early. At the end the captured text is split into lines and parsed as JSON.
 */
#include "pose_process.h"

#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// A file that cannot be opened gives an empty string, for instance when the child failed before
// creating it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// mkdtemp replaces the six X in place, so the string holds the real folder name afterwards.
ScratchDir::ScratchDir() {
  std::string pattern = ::testing::TempDir() + "vostrel_pose_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The overload with an error code does not throw for a failed removal, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string CliFixture(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : ".") + "/cli/" + name;
}

namespace {

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void StartChild(char* const* argv, char* const* envp, const PoseSpawn& spawn, const char* out_path,
                             const char* err_path, int pipe_write) {
  const int in = ::open(spawn.stdin_file.empty() ? "/dev/null" : spawn.stdin_file.c_str(), O_RDONLY);
  int out = pipe_write;
  if (out < 0) {
    // The capture file is created on demand, but a stdout_file must already exist, as it is opened
    // without O_CREAT.
    out = spawn.stdout_file.empty() ? ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                    : ::open(spawn.stdout_file.c_str(), O_WRONLY | O_APPEND);
  }
  const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
  // The originals are closed after duplication. One numbered 0 to 2 is a standard stream itself
  // and has to stay open.
  for (int fd : {in, out, err}) {
    if (fd > 2) ::close(fd);
  }
  // Changes folder after the opens, so relative stream paths refer to the test's folder, while a
  // relative program path refers to the new one.
  if (!spawn.cwd.empty() && ::chdir(spawn.cwd.c_str()) != 0) _exit(126);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    action.sa_handler = SIG_DFL;
    for (int ignored : spawn.ignored_signals) {
      if (ignored == sig) action.sa_handler = SIG_IGN;
    }
    ::sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
  }
  // Comes after the loop, which would otherwise reset SIGXFSZ to its default. With the signal
  // ignored, a write beyond the limit fails with an error instead of killing the child.
  if (spawn.file_size_limit > 0) {
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &action, nullptr);
    const rlimit limit{static_cast<rlim_t>(spawn.file_size_limit), static_cast<rlim_t>(spawn.file_size_limit)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

PoseRun RunPose(const std::vector<std::string>& args, const std::vector<std::string>& env, int stop_signal) {
  PoseSpawn spawn;
  spawn.env = env;
  spawn.stop_signal = stop_signal;
  return RunPose(args, spawn);
}

PoseRun RunPose(const std::vector<std::string>& args, const PoseSpawn& spawn) {
  return RunProgram(VOSTREL_POSE_EXE, args, spawn);
}

PoseRun RunProgram(const std::string& program, const std::vector<std::string>& args, const PoseSpawn& spawn) {
  PoseRun run;
  ScratchDir capture;
  const std::string out_path = capture.path("stdout");
  const std::string err_path = capture.path("stderr");

  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The caller's entries go first because getenv commonly returns the first match, so they win
  // over inherited ones of the same name.
  std::vector<std::string> env_s(spawn.env);
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the read end out of the program; otherwise the pipe would still have a
  // reader after the parent leaves. The copy made by dup2 does not inherit the flag.
  if (spawn.close_stdout_after_first_line && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) StartChild(argv.data(), envp.data(), spawn, out_path.c_str(), err_path.c_str(), pipe_fds[1]);
  // While the parent held the write end, the read loop would never see the end of the output.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return run;
  }
  if (spawn.at_start) spawn.at_start(pid);
  if (pipe_fds[0] >= 0) {
    // Like `| head -1`: take one line, then go away.
    char c = 0;
    // Reads byte by byte so that nothing after the newline is taken.
    while (::read(pipe_fds[0], &c, 1) == 1) {
      run.out.push_back(c);
      if (c == '\n') break;
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  bool reaped = false;
  // Polls rather than blocking, so a hanging program fails its test. Slow
  // hosts (the arm64 pass runs every program under emulation) stretch the
  // limit by VOSTREL_TEST_TIME_SCALE, a whole number (default 1).
  const int timeout_seconds = spawn.timeout_seconds * TimeScale();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (spawn.stop_signal != 0 || spawn.at_first_line) {
    std::error_code ec;
    // On error file_size returns the largest value, which is above 0, so the error code decides.
    // The file may not exist until the child has opened it.
    if (std::filesystem::file_size(out_path, ec) > 0 && !ec) {
      if (spawn.at_first_line) spawn.at_first_line();
      if (spawn.stop_signal != 0) ::kill(pid, spawn.stop_signal);
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Remembers that the child is already collected, since a second waitpid for it would fail.
      reaped = true;
      break;
    }
    ::usleep(2000);
  }
  while (!reaped) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return run;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program still ran after " << timeout_seconds << " s; killed";
      ::kill(pid, SIGKILL);
      // Collects the killed child, so that no zombie remains and status is set for the exit code.
      waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  // A child killed by SIGKILL, signal 9, is reported as 128 + 9 = 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (pipe_fds[0] < 0 && spawn.stdout_file.empty()) run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);

  run.stdout_is_json_lines = true;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, bad text gives a discarded value. Such a line clears the flag,
    // but later lines are still parsed and kept.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      run.stdout_is_json_lines = false;
      continue;
    }
    run.lines.push_back(std::move(j));
  }
  // getline also accepts a last line without a newline, so a cut-off ending is checked separately.
  // Empty output leaves the flag true.
  if (!run.out.empty() && run.out.back() != '\n') run.stdout_is_json_lines = false;
  return run;
}
