// The log sink: default streams, VOSTREL_LOG destinations, host callbacks and
// the per-thread route that a public call makes current.
#include "common/log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_output.h"

namespace {

using vostrel::LogLevel;

// Text of the two standard streams, kept apart so that a test can tell which one a line reached.
struct Captured {
  std::string out;
  std::string err;
};

// Writes one Info and one Error line through whatever route is current.
Captured WriteBoth() {
  // The capture must start before the first line is logged and stop before its texts are read.
  // Logging happens on the calling thread, so the route current there decides where both lines go.
  CaptureOutput cap;
  log_sink::Info("info line");
  log_sink::Error("error line");
  cap.stop();
  return {cap.out(), cap.err()};
}

// Lines a callback was handed, in call order. A test declares it before the route that points at
// it, so it outlives that route.
struct Received {
  std::vector<std::pair<LogLevel, std::string>> lines;
};

// Callback for set_callback; user_data must point to a live Received. The text is copied into a
// std::string, so the record does not rely on the pointer after the call. There is no lock, so one
// Received may be fed by only one thread at a time.
void Collect(LogLevel level, const char* text, void* user_data) {
  static_cast<Received*>(user_data)->lines.emplace_back(level, text);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Common_LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep directories apart when test programs run in parallel:
    // two processes differ in the id, two tests of one process in the name.
    dir_ = std::filesystem::temp_directory_path() /
           ("vostrel_log_sink_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(Common_LogSink, WithoutARouteLinesGoToTheStandardStreams) {
  const Captured c = WriteBoth();
  EXPECT_EQ(c.out, "info line\n");
  EXPECT_EQ(c.err, "error line\n");
  EXPECT_TRUE(log_sink::Enabled(LogLevel::Info));
}

TEST_F(Common_LogSink, SettingsChooseTheDestination) {
  struct Case {
    const char* setting;
    const char* out;
    const char* err;
    bool enabled;
  };
  // Unset, empty and "default" must behave alike. "stderr" moves Info over as well, in the order
  // written. With "off", Enabled must be false for both levels, not just the output empty.
  const Case cases[] = {
      {nullptr, "info line\n", "error line\n", true},
      {"", "info line\n", "error line\n", true},
      {"default", "info line\n", "error line\n", true},
      {"stderr", "", "info line\nerror line\n", true},
      {"off", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    // A fresh route per case, so no setting carries over. The scope is declared after the route
    // and therefore ends before it, as it holds a pointer to it.
    log_sink::Route route;
    route.configure(c.setting);
    const log_sink::Scope scope(&route);
    const Captured got = WriteBoth();
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(log_sink::Enabled(LogLevel::Info), c.enabled);
    EXPECT_EQ(log_sink::Enabled(LogLevel::Error), c.enabled);
  }
}

TEST_F(Common_LogSink, AFilePathIsAppendedToLineByLine) {
  const std::filesystem::path file = dir_ / "sdk.log";
  // The temporary stream closes at the end of this statement, so "earlier" is in the file before
  // the route opens it. A route that truncated the file would lose this line.
  std::ofstream(file) << "earlier\n";
  {
    log_sink::Route route;
    route.configure(file.c_str());
    const log_sink::Scope scope(&route);
    const Captured got = WriteBoth();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    // A second route on the same file appends after the first one's lines.
    log_sink::Route other;
    other.configure(file.c_str());
    const log_sink::Scope inner(&other);
    log_sink::Info("from another instance");
  }
  // Read only after the block has ended both scopes and both routes, so the check does not depend
  // on when a route flushes.
  EXPECT_EQ(ReadFile(file), "earlier\ninfo line\nerror line\nfrom another instance\n");
}

TEST_F(Common_LogSink, AnUnopenableFileIsReportedAndTheStandardStreamsStay) {
  // The directory "missing" is not created, so the open fails with ENOENT, whose text the expected
  // message quotes.
  const std::filesystem::path file = dir_ / "missing" / "sdk.log";
  log_sink::Route route;
  CaptureOutput cap;
  route.configure(file.c_str());
  cap.stop();
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "VOSTREL_LOG: cannot open " + file.string() +
                           " for appending (No such file or directory), using the standard streams\n");
  // The failed setting must leave the route usable: Info still goes to standard output and Error
  // to standard error.
  const log_sink::Scope scope(&route);
  const Captured got = WriteBoth();
  EXPECT_EQ(got.out, "info line\n");
  EXPECT_EQ(got.err, "error line\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A pipe nobody reads would block a plain open, and `init` with it, until a
// reader came: it is refused at once, with one line on standard error, and
// the standard streams stay.
TEST_F(Common_LogSink, APipeWithoutAReaderIsRefusedAtOnce) {
  const std::filesystem::path fifo = dir_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Tells the main thread that configure has returned. The plain string err needs no lock, because
  // it is read only after the join.
  std::atomic<bool> done{false};
  std::string err;
  std::thread configure([&] {
    log_sink::Route route;
    CaptureOutput cap;
    route.configure(fifo.c_str());
    cap.stop();
    err = cap.err();
    const log_sink::Scope scope(&route);
    const Captured got = WriteBoth();
    EXPECT_EQ(got.out, "info line\n");
    EXPECT_EQ(got.err, "error line\n");
    done = true;
  });
  // The wait is bounded, so an open that blocks becomes a test failure after ten seconds instead
  // of a hung run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done) {
    ADD_FAILURE() << "configure still waits for a reader";
    // A reader lets the waiting open go on, so that the thread can end.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // Destroying a std::thread that is still joinable calls std::terminate, so this path has to
    // join before it returns. The reader stays open until then.
    configure.join();
    if (reader >= 0) ::close(reader);
    return;
  }
  configure.join();
  EXPECT_EQ(err, "VOSTREL_LOG: cannot open " + fifo.string() +
                     " for appending (a pipe without a reader), using the standard streams\n");
}

TEST_F(Common_LogSink, APipeWithAReaderTakesTheLines) {
  const std::filesystem::path fifo = dir_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open at once although no writer exists yet. It must be open
  // before configure, which refuses a pipe without a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    log_sink::Route route;
    route.configure(fifo.c_str());
    const log_sink::Scope scope(&route);
    const Captured got = WriteBoth();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
  }
  // The two lines take 10 + 11 = 21 bytes, so they fit the buffer and wait in the pipe without
  // blocking the writer. One read then collects both.
  char buf[64] = {};
  const ssize_t n = ::read(reader, buf, sizeof buf - 1);
  ::close(reader);
  // A failed read returns -1, which becomes an empty string here and fails the comparison instead
  // of turning into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "info line\nerror line\n");
}

TEST_F(Common_LogSink, ACallbackTakesEveryLineBeforeTheSetting) {
  Received received;
  log_sink::Route route;
  route.configure("off");
  route.set_callback(Collect, &received);
  {
    const log_sink::Scope scope(&route);
    // The setting is "off", yet logging counts as enabled, because the callback alone is a
    // destination.
    EXPECT_TRUE(log_sink::Enabled(LogLevel::Info));
    const Captured got = WriteBoth();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    // The line breaks inside the text must reach the callback unchanged, neither trimmed nor split
    // into several calls.
    log_sink::Info("\nbanner\n");
  }
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::Info, "info line"}, {LogLevel::Error, "error line"}, {LogLevel::Info, "\nbanner\n"}};
  EXPECT_EQ(received.lines, expected);

  // Clearing it hands the lines back to the setting ("off" here).
  route.set_callback(nullptr, &received);
  const log_sink::Scope scope(&route);
  EXPECT_FALSE(log_sink::Enabled(LogLevel::Info));
  const Captured got = WriteBoth();
  EXPECT_EQ(got.out + got.err, "");
  // Still the three lines from before: the cleared callback got nothing more, even though
  // user_data was passed again.
  EXPECT_EQ(received.lines.size(), 3u);
}

TEST_F(Common_LogSink, AnUnopenableFileIsReportedToTheCallbackWhenOneIsSet) {
  // An unopenable file with a callback set: the report goes to the callback.
  Received received;
  log_sink::Route route;
  // Set before configure, since the report is made during that call. No Scope is active, so the
  // report has to go to the route being configured, not to the current one.
  route.set_callback(Collect, &received);
  CaptureOutput cap;
  route.configure((dir_ / "missing" / "x.log").c_str());
  cap.stop();
  EXPECT_EQ(cap.err(), "");
  ASSERT_EQ(received.lines.size(), 1u);
  EXPECT_EQ(received.lines[0].first, LogLevel::Error);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message holds the path.
  EXPECT_EQ(received.lines[0].second.rfind("VOSTREL_LOG: cannot open ", 0), 0u);
}

TEST_F(Common_LogSink, AThrowingCallbackIsContained) {
  log_sink::Route route;
  // A lambda without captures converts to the plain function pointer that a callback is.
  route.set_callback([](LogLevel, const char*, void*) { throw std::runtime_error("host failure"); }, nullptr);
  const log_sink::Scope scope(&route);
  EXPECT_NO_THROW(log_sink::Info("line"));
}

TEST_F(Common_LogSink, ScopesNestAndRestoreThePreviousRoute) {
  Received outer_lines, inner_lines;
  log_sink::Route outer, inner;
  outer.set_callback(Collect, &outer_lines);
  inner.set_callback(Collect, &inner_lines);
  {
    const log_sink::Scope a(&outer);
    log_sink::Info("1");
    {
      const log_sink::Scope b(&inner);
      log_sink::Info("2");
      {
        const log_sink::Scope c(nullptr);  // an instance without state: standard streams
        const Captured got = WriteBoth();
        EXPECT_EQ(got.out, "info line\n");
      }
      log_sink::Info("3");
    }
    log_sink::Info("4");
  }
  // With all scopes gone, the thread is back to having no route.
  EXPECT_EQ(WriteBoth().out, "info line\n");
  ASSERT_EQ(outer_lines.lines.size(), 2u);
  // Joining the texts checks routing and order at once: "1" and "4" were logged while outer was
  // current, "2" and "3" while inner was.
  EXPECT_EQ(outer_lines.lines[0].second + outer_lines.lines[1].second, "14");
  ASSERT_EQ(inner_lines.lines.size(), 2u);
  EXPECT_EQ(inner_lines.lines[0].second + inner_lines.lines[1].second, "23");
}

TEST_F(Common_LogSink, RoutesArePerThread) {
  // Two instances used from two threads: each route sees only its own lines.
  Received a, b;
  log_sink::Route route_a, route_b;
  route_a.set_callback(Collect, &a);
  route_b.set_callback(Collect, &b);
  // The scope is made inside the worker, because a route is current only for the thread that
  // opened the scope. One made before the threads start would not apply to them.
  auto work = [](const log_sink::Route* route, const char* text) {
    const log_sink::Scope scope(route);
    for (int i = 0; i < 500; ++i) log_sink::Info(text);
  };
  std::thread ta(work, &route_a, "a");
  std::thread tb(work, &route_b, "b");
  ta.join();
  tb.join();
  // The vectors are read only after both joins. A count other than 500 would mean a line was lost
  // or went to the other route.
  ASSERT_EQ(a.lines.size(), 500u);
  ASSERT_EQ(b.lines.size(), 500u);
  for (const auto& line : a.lines) EXPECT_EQ(line.second, "a");
  for (const auto& line : b.lines) EXPECT_EQ(line.second, "b");
}

TEST_F(Common_LogSink, FormattedLikeFollowsTheStreamsNumberSettings) {
  std::ostringstream host;
  // Fixed with precision 2 turns 1/3 into 0.33, and hex turns 255 into ff. Only the settings are
  // taken over; the new stream starts without text.
  host << std::fixed << std::setprecision(2) << std::hex;
  std::ostringstream line = log_sink::FormattedLike(host);
  line << 1.0f / 3.0f << ' ' << 255;
  EXPECT_EQ(line.str(), "0.33 ff");
}

}  // namespace
