/*
 * Runs a browser as a child process and talks to it over two pipes, in JSON messages that each end
 * in a zero byte. Call sends a command and reads until the reply with its id arrives, passing
 * everything else to Note, which gathers the page's events into load_. The constructor must get as
 * far as a session id before page commands can work; Open then resets the record, navigates and
 * waits for the load. Evaluate, Screenshot and PrintToPdf act on whatever page is open at that
 * time. Messages are read only inside these calls, with no background thread.
 */
#include "headless_browser.h"

#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#ifndef VOSTREL_TEST_BROWSER
// An empty path fails the Executable check, so without a configured browser the search goes on to
// PATH.
#define VOSTREL_TEST_BROWSER ""
#endif

namespace {

using Json = nlohmann::json;

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string FindHeadlessBrowser() {
  const char* chosen = std::getenv("VOSTREL_BROWSER");
  // Returned without checking that it can run, so a wrong setting shows up as a start error and is
  // not replaced by another browser.
  if (chosen != nullptr && *chosen != '\0') return chosen;
  if (Executable(VOSTREL_TEST_BROWSER)) return VOSTREL_TEST_BROWSER;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::vector<std::string> folders;
  // An empty PATH entry means the current directory.
  for (std::string dir; std::getline(dirs, dir, ':');) folders.push_back(dir.empty() ? "." : dir);
  // Names are the outer loop, so a preferred name in the last folder wins over a lesser one in the
  // first.
  for (const char* name : {"chromium-headless-shell", "chromium", "chromium-browser"}) {
    for (const std::string& dir : folders) {
      if (Executable(dir + "/" + name)) return dir + "/" + name;
    }
  }
  return {};
}

// Collects 6 bits per character and emits a byte whenever 8 or more are held. For "TQ==", T is 19
// and Q is 16, giving 1232 in 12 bits; shifting out the low 4 leaves 77, 'M'.
std::string DecodeBase64(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d = -1;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    if (c >= '0' && c <= '9') d = c - '0' + 52;
    if (c == '+') d = 62;
    if (c == '/') d = 63;
    // Padding, line breaks and other characters outside the alphabet are skipped, not treated as
    // errors.
    if (d < 0) continue;
    value = (value << 6 | static_cast<unsigned>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(value >> bits & 0xFF));
    }
  }
  return out;
}

// Each failure sets error_ and returns early. The destructor still runs on such an object, so the
// members always show what there is to clean up: a negative pid or descriptor and an empty
// profile_ mean nothing to do.
HeadlessBrowser::HeadlessBrowser(const std::string& executable) {
  timeout_ms_ = 30000 * TimeScale();
  std::string pattern = ::testing::TempDir() + "vostrel_browser_XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a profile folder";
    return;
  }
  profile_ = pattern;
  std::vector<std::string> args = {executable,
                                   "--headless",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_,
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--disable-extensions",
                                   "--disable-dev-shm-usage",
                                   "--hide-scrollbars",
                                   "--force-color-profile=srgb",
                                   "about:blank"};
  // The browser's sandbox cannot start for root; everyone else keeps it.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // These pointers lead into the strings of args, so args must not change from here on; an
  // insertion could move the strings and leave argv dangling.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = profile_ + "/browser.log";

  int in[2], out[2];
  // Close-on-exec drops the original ends when the browser starts. It keeps only the copies made
  // by dup2, which do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "cannot make pipes";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, so that its helpers go with it.
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The protocol pipe is the browser's fd 3 (commands in) and 4 (messages
    // out); moved out of the way first, as the pipe's own ends may be 3 or 4.
    const int commands = ::fcntl(in[0], F_DUPFD, 10);
    // Descriptors from 10 up cannot collide with targets 0 to 4, so no dup2 below overwrites a
    // source still needed.
    const int messages = ::fcntl(out[1], F_DUPFD, 10);
    if (null < 0 || err < 0 || commands < 0 || messages < 0 || ::dup2(null, 0) < 0 || ::dup2(err, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::dup2(commands, 3) < 0 || ::dup2(messages, 4) < 0) {
      // _exit skips the exit handlers and stream buffers copied from the test process, which would
      // otherwise run or be flushed twice.
      _exit(126);
    }
    ::close(commands);
    ::close(messages);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_browser_ = in[1];
  from_browser_ = out[0];
  // Checked after the pipe ends are stored, so that Stop closes them even when the fork failed.
  if (pid_ < 0) {
    error_ = "cannot start " + executable;
    return;
  }
  // No session exists yet, so this and the attach are addressed to the browser itself, not to a
  // page.
  const Json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target.contains("targetId")) {
    error_ = "the browser " + executable + " does not answer on its DevTools pipe (its log: " + log + ")";
    return;
  }
  // With flatten, page messages travel on the same pipe and are told apart by a sessionId field.
  const Json attached = Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
  session_ = attached.value("sessionId", "");
  if (session_.empty()) {
    error_ = "cannot attach to the browser's page";
    return;
  }
  // The browser reports events only for enabled domains; Note depends on all four.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"}) Call(domain, Json::object());
}

HeadlessBrowser::~HeadlessBrowser() {
  Stop();
  if (!profile_.empty()) {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
}

// Asks the browser to close, polls for its exit every 10 ms, then kills the process group.
// Resetting the pid and descriptors makes a second call harmless.
void HeadlessBrowser::Stop() {
  if (pid_ > 0) {
    Send({{"id", next_id_++}, {"method", "Browser.close"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * TimeScale());
    int status = 0;
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
        break;
      }
      ::usleep(10000);
    }
    // Its helpers too, by the group it was started in.
    ::kill(-pid_, SIGKILL);
    // The child is collected here only if the polling did not do so, which avoids leaving a
    // zombie.
    if (!gone) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  for (int* fd : {&to_browser_, &from_browser_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool HeadlessBrowser::Send(const Json& message) {
  if (to_browser_ < 0) return false;
  const std::string text = message.dump() + std::string(1, '\0');
  size_t done = 0;
  // A pipe may accept only part of a long message, so writing resumes at the first unsent byte.
  while (done < text.size()) {
    const ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns one message at a time. buffer_ carries over between calls, since a single read may bring
// several messages or only part of one.
Json HeadlessBrowser::Receive(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      // Parsing without exceptions turns malformed text into a null value, which callers take as
      // no answer.
      Json message = Json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      return message.is_discarded() ? Json() : message;
    }
    // Recomputed on every pass, so partial reads and interrupted waits do not extend the time
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_browser_ < 0) return Json();
    pollfd p{from_browser_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Json();
    char chunk[1 << 16];
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Json();
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void HeadlessBrowser::Note(const Json& event) {
  const std::string method = event.value("method", "");
  // The conditional yields a temporary copy, kept alive by the reference until the function ends.
  const Json& params = event.contains("params") ? event["params"] : Json::object();
  if (method == "Page.loadEventFired") loaded_ = true;
  if (method == "Runtime.exceptionThrown") load_.problems.push_back("exception: " + params.dump());
  if (method == "Runtime.consoleAPICalled") {
    const std::string type = params.value("type", "");
    if (type == "error" || type == "warning" || type == "assert") load_.problems.push_back("console: " + params.dump());
  }
  if (method == "Log.entryAdded") {
    const Json& entry = params.contains("entry") ? params["entry"] : Json::object();
    const std::string level = entry.value("level", "");
    if (level == "error" || level == "warning") load_.problems.push_back("log: " + entry.dump());
  }
  if (method == "Network.requestWillBeSent" && params.contains("request")) {
    const std::string url = params["request"].value("url", "");
    // A loadingFailed event carries only the request id, so the URL is remembered here for the
    // blocked list.
    request_urls_[params.value("requestId", "")] = url;
    if (url != page_url_) load_.requests.push_back(url);
  }
  if (method == "Network.loadingFailed" && params.value("blockedReason", "") == "csp") {
    load_.blocked.push_back(request_urls_[params.value("requestId", "")]);
  }
}

// Events that arrive before the reply go to Note, so a load event that overtakes the answer to
// Page.navigate still counts. Silence or an error reply fails the current test and returns null.
Json HeadlessBrowser::Call(const std::string& method, const Json& params, bool in_page) {
  const int id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", params}};
  if (in_page) message["sessionId"] = session_;
  if (!Send(message)) return Json();
  for (;;) {
    const Json reply = Receive(timeout_ms_);
    if (reply.is_null()) {
      ADD_FAILURE() << method << ": no answer from the browser";
      return Json();
    }
    if (reply.contains("id") && reply["id"] == id) {
      if (reply.contains("error")) {
        ADD_FAILURE() << method << ": " << reply["error"].dump();
        return Json();
      }
      return reply.value("result", Json::object());
    }
    Note(reply);
  }
}

// The record is cleared before navigating, so events are credited to the new page. Waiting ends on
// the load event, on a null message or at the deadline.
HeadlessBrowser::Load HeadlessBrowser::Open(const std::string& path, int width, int height) {
  load_ = Load{};
  request_urls_.clear();
  loaded_ = false;
  // A file URL needs an absolute path; Note also compares against this string to leave the page
  // itself out of the requests.
  page_url_ = "file://" + std::filesystem::absolute(path).string();
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  Call("Page.navigate", {{"url", page_url_}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (!loaded_ && std::chrono::steady_clock::now() < deadline) {
    const Json event = Receive(timeout_ms_);
    if (event.is_null()) break;
    Note(event);
  }
  // Two animation frames: the page is laid out and painted.
  Evaluate("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
  // Read after the animation frames, because Evaluate also passes events to Note and may have seen
  // a late load.
  load_.loaded = loaded_;
  return load_;
}

Json HeadlessBrowser::Evaluate(const std::string& expression) {
  const Json result = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (result.contains("exceptionDetails")) {
    ADD_FAILURE() << "evaluating " << expression << ": " << result["exceptionDetails"].dump();
    return Json();
  }
  // An expression that yields undefined has no value field and comes back as null.
  return result.contains("result") ? result["result"].value("value", Json()) : Json();
}

cv::Mat HeadlessBrowser::Screenshot() {
  const Json shot = Call("Page.captureScreenshot", {{"format", "png"}});
  const std::string png = DecodeBase64(shot.value("data", ""));
  return cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
}

std::string HeadlessBrowser::PrintToPdf() {
  // The paper size is in inches, 210 by 297 mm; a size set in the page's own CSS takes precedence.
  const Json pdf = Call("Page.printToPDF", {{"paperWidth", 8.27},
                                            {"paperHeight", 11.69},
                                            {"preferCSSPageSize", true},
                                            {"printBackground", true},
                                            {"displayHeaderFooter", false}});
  return DecodeBase64(pdf.value("data", ""));
}
