// vostrel-pose on network streams (--url) and GStreamer pipelines
// (--gst-pipeline), served on 127.0.0.1 by FFmpeg or made by GStreamer's own
// test source.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "cli_media.h"
#include "pose_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Tries the PATH folders in order and returns the first executable hit, as a shell would. An empty
// result means "not installed"; the tests that need the program turn that into a skip. The full
// path matters because execv does not search PATH itself.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Decodes one real frame instead of asking OpenCV which readers it was built with, since a
// pipeline also needs the plugins it names. The static local keeps the answer, so the probe runs
// once per test process.
bool GStreamerWorks() {
  static const bool works = [] {
    cv::VideoCapture probe("videotestsrc num-buffers=1 ! videoconvert ! appsink", cv::CAP_GSTREAMER);
    cv::Mat frame;
    return probe.isOpened() && probe.read(frame) && !frame.empty();
  }();
  return works;
}

// A socket on 127.0.0.1 at a port the kernel picks, listening if asked.
int LoopbackSocket(bool listen, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which is what asks bind to pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The order counts: getsockname can report the picked port only after bind, and overwrites
  // `addr` with it, still in network byte order.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ADD_FAILURE() << "no socket on 127.0.0.1";
  }
  port = ntohs(addr.sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A port nobody listens on right now (the kernel's pick, released again).
int FreePort() {
  // The socket is bound but never listens or connects, so after the close the port can be bound
  // again at once by the server under test or, left alone, refuses connections.
  int port = 0;
  ::close(LoopbackSocket(false, port));
  return port;
}

// Whether something listens on 127.0.0.1:port, read from the kernel's table
// so that the single-client servers are not used up by the question.
bool Listening(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is LISTEN. Without this test an established or closing connection on the same local
    // port would count as a server. The heading row of the table never equals `wanted`.
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

// A socket that accepts connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(LoopbackSocket(true, port_)) {}
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  // Must stay declared before `fd_`: members are initialised in declaration order, so the 0 is
  // stored first and LoopbackSocket then writes the real port over it. The other way round, the 0
  // would wipe the port.
  int port_ = 0;
  int fd_ = -1;
};

// FFmpeg serving one file to one client, started by the test.
class Server {
 public:
  // `args` go between "ffmpeg" and the output URL.
  Server(const std::vector<std::string>& args, const std::string& url, int port) {
    // The program's full path comes first because execv needs it. `-nostdin` keeps FFmpeg from
    // reading the standard input it inherits from the test.
    std::vector<std::string> argv_s = {FindTool("ffmpeg"), "-nostdin", "-loglevel", "error"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s.push_back(url);
    std::vector<char*> argv;
    // These pointers lead into the strings of `argv_s`, so that vector must not change any more.
    // All of it is built before the fork, which leaves the child nothing to do but execv.
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      // Reached only when execv fails. _exit leaves without running the test program's exit
      // handlers or flushing its copied buffers a second time.
      _exit(127);
    }
    // FFmpeg needs a moment to start, and a client that came earlier would be refused. Waiting
    // here means that a constructed Server is ready for its client; after 20 seconds the check
    // below reports the failure.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!Listening(port) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Listening(port)) << "FFmpeg does not listen on " << url;
  }
  ~Server() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    // Otherwise the child is killed, even if no client ever came, and then reaped so that no
    // zombie stays behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A one-client HTTP server of the test's own: it answers the request with
// the first `limit` bytes of `body` and then closes the connection (the
// stream drops) or, with `hold`, keeps it open without a further byte (the
// stream stalls) until the object goes away. What the client gets is exact,
// however slowly it runs.
class HttpFeed {
 public:
  // A `limit` beyond the end of `body` is allowed and sends all of it. The serving thread starts
  // as the last step of the initialiser list, so the URL can be used as soon as the object exists.
  HttpFeed(std::string body, size_t limit, bool hold, std::string type = "video/x-msvideo")
      : fd_(LoopbackSocket(true, port_)),
        body_(std::move(body)),
        limit_(limit),
        hold_(hold),
        type_(std::move(type)),
        thread_([this] { Serve(); }) {}
  // The order matters: release the thread, join it, and only then close the listening socket,
  // which Serve may still be polling until the join returns.
  ~HttpFeed() {
    {
      // Setting the flag under the mutex closes the gap between Serve checking it and going to
      // sleep; otherwise the notification could fall into that gap and the join would hang.
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  bool Released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }
  // ensures: false once released or when `fd` has nothing to read in time.
  bool Readable(int fd) {
    // Polls in slices of 50 ms so that a release is noticed soon. There is no overall time limit:
    // only data or the release ends the wait. A client that hangs up also counts as readable, and
    // the read that follows then returns 0.
    while (!Released()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    // accept alone would block for good if no client came, and the destructor's join with it.
    if (!Readable(fd_)) return;
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buf[1024];
    // The request may arrive in pieces, so it is collected up to the blank line that ends its
    // headers. Its content is not looked at, but it has to be read: closing a socket with unread
    // data resets the connection and can cost the client the end of the reply.
    while (request.find("\r\n\r\n") == std::string::npos && Readable(client)) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // There is no Content-Length, so under HTTP/1.0 the body ends where the connection does. That
    // is why closing looks like the end of the stream and holding looks like a stall.
    const std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Type: " + type_ + "\r\n\r\n" + body_.substr(0, limit_);
    for (size_t sent = 0; sent < reply.size();) {
      // send may take only part of the data, hence the loop. With MSG_NOSIGNAL a client that has
      // gone gives an error here instead of a SIGPIPE that would kill the test program.
      const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (hold_) {
      std::unique_lock<std::mutex> lock(mutex_);
      released_changed_.wait(lock, [this] { return released_; });
    }
    ::close(client);
  }

  // Before `fd_` for the same reason as in SilentServer: LoopbackSocket fills it in while `fd_` is
  // being initialised.
  int port_ = 0;
  int fd_ = -1;
  std::string body_;
  size_t limit_;
  bool hold_;
  std::string type_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

// A 20-frame video of the person and the number of its bytes that hold
// frames 0 to 7 whole (up to the chunk header of frame 8).
struct EightFrames {
  std::string bytes;
  size_t limit = 0;
};

EightFrames MakeEightFrames(const ScratchDir& dir) {
  EightFrames v;
  v.bytes = ReadBytes(WriteVideo(dir, "clip.avi", std::string(20, 'W'), 10.0));
  const std::vector<size_t> frames = FrameOffsets(v.bytes);
  EXPECT_EQ(frames.size(), 20u);
  // The offsets point at the frame data, and a chunk header (id and size) takes the 8 bytes before
  // it. If frame 8 started at byte 20000, the limit would be 19992. The 0 avoids reading past the
  // end of `frames` when the count above is already wrong.
  v.limit = frames.size() > 8 ? frames[8] - 8 : 0;
  return v;
}

// Serves `video` once over HTTP at http://127.0.0.1:<port>/clip.avi.
std::unique_ptr<Server> ServeHttp(const std::string& video, int port) {
  std::vector<std::string> args;
  // `-c copy` passes the encoded frames on unchanged, so the detector sees the same pictures as in
  // the file. `-listen 1` turns FFmpeg's HTTP output into a server for a single client, so each
  // run that reads the stream needs a new one.
  for (const char* a : {"-i", video.c_str(), "-c", "copy", "-f", "avi", "-listen", "1"}) args.emplace_back(a);
  return std::make_unique<Server>(args, "http://127.0.0.1:" + std::to_string(port) + "/clip.avi", port);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define REQUIRE_FFMPEG()                                                        \
  if (FindTool("ffmpeg").empty()) GTEST_SKIP() << "needs the ffmpeg program"

#define REQUIRE_GSTREAMER()                                                                             \
  if (!GStreamerWorks()) GTEST_SKIP() << "needs OpenCV's GStreamer reader and GStreamer's base plugins"

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// White frames hold the person and black ones do not, so the alternating clip also shows that no
// frame is lost, repeated or swapped on the way through the server.
TEST(VostrelPose_Stream, UrlFramesCarryTheStreamTimeAndNeverThePassword) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", "WBWBWBWB", 10.0);
  const int port = FreePort();
  const auto server = ServeHttp(video, port);
  const std::string address = "127.0.0.1:" + std::to_string(port) + "/clip.avi";
  const PoseRun run =
      RunPose({"-m", CliFixture("person.onnx"), "--url", "http://viewer:s3cret@" + address, "--stream-timeout", "30"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.stdout_is_json_lines) << run.out;
  ASSERT_EQ(run.lines.size(), 8u) << run.err;
  // Only the password is replaced; user name, host and path stay readable. The JSON records and
  // the warning must show this same form, and the last check searches both output streams for the
  // password itself.
  const std::string shown = "http://viewer:***@" + address;
  for (size_t i = 0; i < run.lines.size(); ++i) {
    const Json& line = run.lines[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(line["source"], shown);
    EXPECT_EQ(line["frame"], i);
    EXPECT_EQ(line["frame_id"], "url0:" + std::to_string(i));
    // The stream's own clock: 10 frames a second.
    EXPECT_NEAR(line["timestamp_ms"].get<double>(), 100.0 * static_cast<double>(i), 1e-6);
    ASSERT_EQ(line["people"].size(), i % 2 == 0 ? 1u : 0u);
    if (i % 2 == 0) {
      EXPECT_EQ(line["people"][0]["box"], Design()["person"]["box"]);
    }
  }
  EXPECT_TRUE(Has(run.err, "vostrel-pose: warning: " + shown + ": the stream ended after 8 frames\n")) << run.err;
  EXPECT_TRUE(Has(run.err, "summary: frames=8 with_people=4 broken=0")) << run.err;
  EXPECT_FALSE(Has(run.out + run.err, "s3cret"));
}

// Both endings are normal for a live source: exit status 0, the frames received so far and a
// summary. Only the warning tells them apart, and for a stall it repeats the timeout given on the
// command line.
TEST(VostrelPose_Stream, AStreamThatStallsOrDropsEndsTheRunWithItsSummary) {
  ScratchDir dir;
  const EightFrames video = MakeEightFrames(dir);
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "stalled");
    // Both cases send the same bytes. What differs is whether the connection then closes (dropped)
    // or stays open in silence (stalled).
    HttpFeed feed(video.bytes, video.limit, !drop);
    const PoseRun run =
        RunPose({"-m", CliFixture("person.onnx"), "--url", feed.url("clip.avi"), "--stream-timeout", "1.5"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.stdout_is_json_lines) << run.out;
    EXPECT_EQ(run.lines.size(), 8u) << run.err;
    const std::string why = drop ? ": the stream ended after 8 frames\n" : ": the stream stalled (no frame for 1.5 s) after 8 frames\n";
    EXPECT_TRUE(Has(run.err, "vostrel-pose: warning: " + feed.url("clip.avi") + why)) << run.err;
    EXPECT_TRUE(Has(run.err, "summary: frames=8 with_people=8 ")) << run.err;
  }
}

TEST(VostrelPose_Stream, TheSchemeOfAUrlIsReadInAnyCase) {
  ScratchDir dir;
  const EightFrames video = MakeEightFrames(dir);
  for (const std::string scheme : {"HTTP", "Http"}) {
    SCOPED_TRACE(scheme);
    HttpFeed feed(video.bytes, video.limit, false);
    const std::string url = scheme + feed.url("clip.avi").substr(4);
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "--url", url, "--stream-timeout", "30"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 8u) << run.err;
    EXPECT_EQ(run.lines[0]["source"], url) << "shown as given";
  }
}

// The feed stalls after eight frames and the stream timeout is 600 s, so a run that ends within 60
// s of its first line can only have been ended by the signal. Exit status 130 is 128 plus SIGINT's
// number, 2.
TEST(VostrelPose_Stream, AStopSignalEndsTheWaitForAStalledStream) {
  ScratchDir dir;
  const EightFrames video = MakeEightFrames(dir);
  HttpFeed feed(video.bytes, video.limit, true);
  PoseSpawn spawn;
  Clock::time_point first_line;
  spawn.at_first_line = [&] { first_line = Clock::now(); };
  spawn.stop_signal = SIGINT;
  const PoseRun run =
      RunPose({"-m", CliFixture("person.onnx"), "--url", feed.url("clip.avi"), "--stream-timeout", "600"}, spawn);
  EXPECT_EQ(run.exit_code, 130) << run.err;
  EXPECT_LT(Seconds(first_line), 60.0) << "the signal, not the stream timeout, ends the wait";
  EXPECT_TRUE(Has(run.err, "summary: frames=")) << run.err;
  EXPECT_FALSE(Has(run.err, "stalled")) << run.err;
}

TEST(VostrelPose_Stream, AStreamThatNeverOpensExits4BeforeAnyOutput) {
  ScratchDir dir;
  SilentServer silent;
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort()) + "/none.avi";
  const std::string mute = "http://127.0.0.1:" + std::to_string(silent.port()) + "/mute.avi";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The closed port refuses the connection at once, so the message ends right after the URL. The
  // mute server lets the client connect, and only the program's own timeout ends that wait, which
  // the message then gives as the reason.
  const Case cases[] = {
      {{"--url", closed}, "vostrel-pose: error: cannot open stream " + closed + "\n"},
      {{"--url", mute, "--stream-timeout", "0.5"}, "error: cannot open stream " + mute + ": no answer within 0.5 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // An annotated output is asked for in both cases, so that the check after the loop can show
    // that its file is not created before the stream has opened.
    std::vector<std::string> args = {"-m", CliFixture("person.onnx"), "-o", dir.path("never.avi")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = Clock::now();
    const PoseRun run = RunPose(args);
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_LT(Seconds(start), 60.0) << "the timeout, not the server, ends the wait";
  }
  EXPECT_FALSE(fs::exists(dir.path("never.avi")));
}

// Runs a program to its end; its exit status, or -1.
int RunTool(std::vector<std::string> argv_s) {
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // -1 stands for a failed fork or wait and for a program killed by a signal. A program that could
  // not be started gives 127 instead.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(VostrelPose_Stream, AnHttpsServerMustPresentACertificateTheRunTrusts) {
  REQUIRE_FFMPEG();
  const std::string openssl = FindTool("openssl");
  if (openssl.empty()) GTEST_SKIP() << "needs the openssl program";
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", "WW", 10.0);
  const std::string cert = dir.path("cert.pem");
  const std::string key = dir.path("key.pem");
  // Makes a throwaway self-signed certificate with an unencrypted key. The address is also listed
  // as an alternative name of type IP, the form in which a client looks for a numeric host.
  ASSERT_EQ(RunTool({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                     "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
            0);
  struct Case {
    std::vector<std::string> env;
    int exit_code;
  };
  // The same server is refused by default and accepted once its certificate is named as an
  // authority. OpenCV reads that variable as option names and values separated by semicolons.
  const Case cases[] = {
      {{}, 4},  // a certificate of its own: refused
      {{"OPENCV_FFMPEG_CAPTURE_OPTIONS=ca_file;" + cert}, 0},  // the user trusts it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // A new port and server for each case, since FFmpeg serves one client and then is done.
    const int port = FreePort();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/clip.avi";
    Server server({"-i", video, "-c", "copy", "-f", "avi", "-listen", "1", "-cert_file", cert, "-key_file", key}, url,
                  port);
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "--url", url, "--stream-timeout", "30"}, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 4) {
      EXPECT_TRUE(Has(run.err, "error: cannot open stream " + url + "\n")) << run.err;
    } else {
      EXPECT_EQ(run.lines.size(), 2u) << run.err;
    }
  }
}

TEST(VostrelPose_Stream, OnlyTheStreamOptionsReadTextAsAUrlOrAPipeline) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", "WW", 10.0);
  const int port = FreePort();
  const auto server = ServeHttp(video, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/clip.avi";
  for (const std::string& input : {url, std::string("videotestsrc num-buffers=2 ! appsink")}) {
    SCOPED_TRACE(input);
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), input});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_TRUE(Has(run.err, "no such file, folder or camera: " + input)) << run.err;
  }
  // Nobody came for the file: the server still waits for its one client.
  EXPECT_TRUE(Listening(port));
  // Inputs run in the order given, whatever their kind.
  const PoseRun mixed = RunPose({"-m", CliFixture("person.onnx"), "--url", url, video});
  ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
  ASSERT_EQ(mixed.lines.size(), 4u);
  EXPECT_EQ(mixed.lines[0]["source"], url);
  EXPECT_EQ(mixed.lines[3]["source"], video);
}

// Passwords given as pipeline properties never show, neither in the frames'
// records nor in the error of a pipeline that does not open.
TEST(VostrelPose_Pipeline, PasswordPropertiesAreNeverShown) {
  REQUIRE_GSTREAMER();
  ScratchDir dir;
  const EightFrames video = MakeEightFrames(dir);
  // The whole video is sent and the connection then closed, so the pipeline ends by itself after
  // all 20 frames.
  HttpFeed feed(video.bytes, video.bytes.size(), false);
  const std::string tail = " ! avidemux ! jpegdec ! videoconvert ! video/x-raw,format=BGR ! appsink";
  const std::string opened = "souphttpsrc location=" + feed.url("clip.avi") +
                             " user-id=viewer user-pw=SECRET proxy-pw=\"SECRET too\"" + tail;
  const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "--gst-pipeline", opened, "--stream-timeout", "30"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 20u) << run.err;
  // The quoted password holds a space, so masking has to cover the whole quoted value and not stop
  // at the first blank. Everything else in the pipeline text is shown as it was given.
  EXPECT_EQ(run.lines[0]["source"],
            "souphttpsrc location=" + feed.url("clip.avi") + " user-id=viewer user-pw=*** proxy-pw=***" + tail);
  EXPECT_FALSE(Has(run.out + run.err, "SECRET")) << run.err;

  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort()) + "/x";
  const PoseRun refused = RunPose({"-m", CliFixture("person.onnx"), "--gst-pipeline",
                                   "souphttpsrc location=" + closed + " user-pw=SECRET" + tail,
                                   "--stream-timeout", "30"});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_TRUE(Has(refused.err, "error: cannot open GStreamer pipeline souphttpsrc location=" + closed +
                                   " user-pw=***" + tail))
      << refused.err;
  EXPECT_FALSE(Has(refused.out + refused.err, "SECRET")) << refused.err;
}

// The first caps fix size and rate, and videoconvert then turns the picture into `format`, which
// the second caps demand. `num-buffers` ends the stream after `frames` pictures, so no timeout is
// involved.
std::string TestPipeline(const std::string& format, int frames) {
  return "videotestsrc pattern=white num-buffers=" + std::to_string(frames) +
         " ! video/x-raw,width=128,height=96,framerate=10/1 ! videoconvert ! video/x-raw,format=" + format +
         " ! appsink";
}

TEST(VostrelPose_Pipeline, EveryFrameFormatGivesTheSamePerson) {
  REQUIRE_GSTREAMER();
  ScratchDir dir;
  // Grey, BGRx and the 4:2:0 formats of hardware decoders go to the
  // detector as they come; a misread layout would move or lose the person.
  for (const std::string format : {"BGR", "GRAY8", "BGRx", "NV12", "NV21"}) {
    SCOPED_TRACE(format);
    const std::string pipeline = TestPipeline(format, 3);
    const std::string out = dir.path("annotated_" + format);
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "--gst-pipeline", pipeline, "-o", out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 3u) << run.err;
    // Starts below zero so that a first frame at exactly 0 ms passes the strict comparison.
    double previous = -1.0;
    for (size_t i = 0; i < run.lines.size(); ++i) {
      const Json& line = run.lines[i];
      EXPECT_EQ(line["source"], pipeline);
      EXPECT_EQ(line["frame_id"], "pipeline0:" + std::to_string(i));
      ASSERT_EQ(line["people"].size(), 1u) << line;
      EXPECT_EQ(line["people"][0]["box"], Design()["person"]["box"]);
      // Timed on arrival, from the pipeline's opening.
      const double t = line["timestamp_ms"].get<double>();
      EXPECT_GT(t, previous);
      previous = t;
    }
    // Annotated pictures are full-size colour pictures of the frame.
    const cv::Mat annotated = cv::imread(out + "/pipeline0_000000.jpg");
    ASSERT_FALSE(annotated.empty());
    EXPECT_EQ(annotated.size(), kFrameSize);
    EXPECT_GT(cv::mean(annotated)[0], 128.0) << "the white frame, not its luma plane";
  }
}

// I420 is not among the formats the detector takes. This ends the input with a warning, not an
// error: exit status 0, no JSON line and a summary of 0 frames.
TEST(VostrelPose_Pipeline, FramesTheDetectorCannotTakeEndTheInputWithAWarning) {
  REQUIRE_GSTREAMER();
  const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "--gst-pipeline", TestPipeline("I420", 3)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.lines.size(), 0u);
  EXPECT_TRUE(Has(run.err, ": frame 0 is not in a pixel format the detector takes")) << run.err;
  EXPECT_TRUE(Has(run.err, "summary: frames=0 ")) << run.err;
}

TEST(VostrelPose_Pipeline, AStalledOrSilentPipelineIsGivenUpOnTime) {
  REQUIRE_GSTREAMER();
  ScratchDir dir;
  // GStreamer's readers have no timeout of their own: these block for good.
  SilentServer silent;
  // The silent server lets tcpclientsrc connect and then sends nothing, so no first picture
  // arrives and opening the pipeline never finishes by itself.
  const std::string mute =
      "tcpclientsrc host=127.0.0.1 port=" + std::to_string(silent.port()) + " ! multipartdemux ! jpegdec ! appsink";
  const auto start = Clock::now();
  const PoseRun never = RunPose({"-m", CliFixture("person.onnx"), "--gst-pipeline", mute, "--stream-timeout", "0.5"});
  EXPECT_EQ(never.exit_code, 4) << never.err;
  EXPECT_TRUE(Has(never.err, "error: cannot open GStreamer pipeline " + mute + ": no answer within 0.5 s\n"))
      << never.err;
  EXPECT_LT(Seconds(start), 60.0) << "the timeout, not the server, ends the wait";

  // 60 pictures as a camera's motion JPEG over HTTP, then silence. (The
  // pipeline needs a few kilobytes before it counts as open.)
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", Plain('W'), jpeg));
  std::string parts;
  // Each part is a boundary line, its headers, a blank line and the JPEG bytes. The boundary is
  // "--" followed by the name given in the feed's content type below.
  for (int i = 0; i < 60; ++i) {
    parts += "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
             std::string(jpeg.begin(), jpeg.end()) + "\r\n";
  }
  HttpFeed feed(parts, parts.size(), true, "multipart/x-mixed-replace; boundary=frame");
  const std::string pipeline =
      "souphttpsrc location=" + feed.url("desk.mjpg") + " ! multipartdemux ! jpegdec ! videoconvert ! appsink";
  const PoseRun stalled =
      RunPose({"-m", CliFixture("person.onnx"), "--gst-pipeline", pipeline, "--stream-timeout", "1"});
  // Unlike the pipeline that never opened, one that stalls after opening ends normally, with its
  // 60 frames kept and counted.
  EXPECT_EQ(stalled.exit_code, 0) << stalled.err;
  EXPECT_EQ(stalled.lines.size(), 60u) << stalled.err;
  EXPECT_TRUE(Has(stalled.err, ": the stream stalled (no frame for 1 s) after 60 frames\n")) << stalled.err;
  EXPECT_TRUE(Has(stalled.err, "summary: frames=60 ")) << stalled.err;
}

}  // namespace
