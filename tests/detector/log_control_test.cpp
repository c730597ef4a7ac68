// Log control of the detector: a per-instance callback and VOSTREL_LOG read at
// init carry exactly the lines the default writes to the standard streams.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using vostrel::LogLevel;
using Kp = FakePoseModel::Keypoint;

// Runs one fixed detector session repeatedly and compares where its log lines end up. The fixture
// first records what an unconfigured detector writes to stdout and stderr; the tests then repeat
// the session with a callback or with VOSTREL_LOG set and compare against that recording, so
// routing is checked apart from wording. Callback deliveries are kept in arrival order and turned
// back into stream text. VOSTREL_LOG belongs to the whole process, so it has to be set before the
// init that should read it and cleared between tests.
constexpr int kH = 64;
constexpr int kW = 96;

struct Lines {
  std::vector<std::pair<LogLevel, std::string>> lines;

  // What the default would have written to one stream.
  std::string stream(LogLevel level) const {
    // One newline is added per delivered text, as the default does when writing it. A text that
    // already ends in a newline therefore leaves an empty line behind it.
    std::string text;
    for (const auto& [l, t] : lines)
      if (l == level) text += t + "\n";
    return text;
  }
  // Keeps info and error lines interleaved as they arrived, which is what a single destination
  // such as stderr or a file has to show.
  std::string all() const {
    std::string text;
    for (const auto& line : lines) text += line.second + "\n";
    return text;
  }
};

// user_data must point to a Lines that outlives the detector, since the detector's destructor can
// still log. The tests declare Lines before the detector, so it is destroyed later.
void Collect(LogLevel level, const char* text, void* user_data) {
  static_cast<Lines*>(user_data)->lines.emplace_back(level, text);
}

std::vector<Kp> Person(float dx) {
  return {{40 + dx, 20, 3}, {43 + dx, 17, 3}, {37 + dx, 17, 3}, {46 + dx, 18, 3}, {34 + dx, 18, 3}, {52 + dx, 36, 3},
          {28 + dx, 36, 3}, {55 + dx, 52, 3}, {25 + dx, 52, 3}, {58 + dx, 56, 3}, {22 + dx, 56, 3}};
}

// A session touching every kind of line: init, a frame with two people and
// posture (selection line), a frame without posture, the error lines of
// set_param and get_status after teardown, and a posture failure frame.
void Session(Vostrel& detector) {
  FakePoseModel two(kH, kW);
  two.AddPerson(2, 2, 2.0f, 4, 4, 44, 60, Person(-10));
  two.AddPerson(8, 2, 1.0f, 40, 2, 92, 62, Person(20));
  two.Install();
  std::vector<uint8_t> frame(kH * kW * 3, 70);
  PoseFrameResult r;
  // A failed ASSERT here returns from Session only; the calling test carries on and then fails on
  // its text comparisons as well.
  ASSERT_EQ(detector.init("fake.onnx"), 0);
  VostrelParams p;
  p.enable_tracking = true;
  detector.set_param(p);
  ASSERT_EQ(detector.inference(frame.data(), kH, kW, 3, r, true), 0);
  ASSERT_EQ(detector.inference(frame.data(), kH, kW, 3, r, false), 0);
  // Swaps in a model without people after init, so the next posture frame returns -2 and writes
  // its error line.
  FakePoseModel(kH, kW).Install();
  ASSERT_EQ(detector.inference(frame.data(), kH, kW, 3, r, true), -2);
  EXPECT_EQ(detector.get_status(7), -3);
  detector.uninit_model();
  detector.set_param(p);
}

class Detector_LogControl : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    // Cleared before the reference session, or a value inherited from the shell would redirect the
    // lines that every comparison relies on.
    unsetenv("VOSTREL_LOG");
    // The lines the default writes, captured once per test.
    Vostrel detector;
    CaptureOutput cap;
    Session(detector);
    cap.stop();
    default_out_ = cap.out();
    default_err_ = cap.err();
    model_infer_double::reset();
  }
  void TearDown() override { unsetenv("VOSTREL_LOG"); }

  std::string default_out_;
  std::string default_err_;
};

TEST_F(Detector_LogControl, TheDefaultSessionWritesEveryKindOfLine) {
  // Guards the fixture: the session reaches every kind of line.
  EXPECT_NE(default_out_.find("\nVostrel SDK Version: v_2.4-people-pose\n"), std::string::npos);
  EXPECT_NE(default_out_.find("selected detection score="), std::string::npos);
  EXPECT_NE(default_out_.find("pose raw ranges: "), std::string::npos);
  EXPECT_NE(default_out_.find("pose decoded detections: 2\n"), std::string::npos);
  EXPECT_NE(default_out_.find("\nVostrel SDK uninit success\n"), std::string::npos);
  // The order follows the session: the frame without people, get_status(7), then set_param after
  // teardown.
  EXPECT_EQ(default_err_,
            "姿态检测失败！\n"
            "people pose invalid status query option: 7\n"
            "Error: Vostrel::set_param failed, impl or shared_params is null\n");
}

TEST_F(Detector_LogControl, ACallbackReceivesExactlyTheDefaultLines) {
  Lines got;
  Vostrel detector;
  detector.set_log_callback(Collect, &got);
  setenv("VOSTREL_LOG", "stderr", 1);  // the callback takes precedence
  CaptureOutput cap;
  Session(detector);
  cap.stop();
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");
  EXPECT_EQ(got.stream(LogLevel::Info), default_out_);
  EXPECT_EQ(got.stream(LogLevel::Error), default_err_);
  // The newlines at both ends are part of the text handed over; the extra one of the streams is
  // not.
  EXPECT_EQ(got.lines.front().second, "\nVostrel SDK Version: v_2.4-people-pose\n");
}

TEST_F(Detector_LogControl, EachInstanceHasItsOwnCallback) {
  Lines first_lines, second_lines;
  Vostrel first, second;
  first.set_log_callback(Collect, &first_lines);
  second.set_log_callback(Collect, &second_lines);
  CaptureOutput cap;
  Session(first);
  FakePoseModel(kH, kW).Install();
  ASSERT_EQ(second.init("other.onnx"), 0);
  cap.stop();
  EXPECT_EQ(cap.out() + cap.err(), "");
  EXPECT_EQ(first_lines.stream(LogLevel::Info), default_out_);
  EXPECT_NE(second_lines.all().find("pose engine path: other.onnx\n"), std::string::npos);
  EXPECT_EQ(first_lines.all().find("other.onnx"), std::string::npos);

  // A null callback hands the instance back to the standard streams.
  second_lines.lines.clear();
  second.set_log_callback(nullptr, nullptr);
  CaptureOutput again;
  second.uninit_model();
  again.stop();
  EXPECT_EQ(again.out(), "\nVostrel SDK uninit success\n\n");
  EXPECT_TRUE(second_lines.lines.empty());
}

TEST_F(Detector_LogControl, TheDestructorsTeardownGoesToTheCallback) {
  Lines got;
  FakePoseModel(kH, kW).Install();
  CaptureOutput cap;
  {
    // The inner scope makes the destructor run while output is still captured and before got is
    // examined.
    Vostrel detector;
    detector.set_log_callback(Collect, &got);
    ASSERT_EQ(detector.init("fake.onnx"), 0);
  }
  cap.stop();
  EXPECT_EQ(cap.out() + cap.err(), "");
  ASSERT_FALSE(got.lines.empty());
  EXPECT_EQ(got.lines.back(), std::make_pair(LogLevel::Info, std::string("\nVostrel SDK uninit success\n")));
}

TEST_F(Detector_LogControl, VostrelLogIsReadAtInit) {
  // The separate stdout and stderr recordings lose the order between the two levels, so the merged
  // text comes from a callback run.
  Lines reference;
  {
    Vostrel detector;
    detector.set_log_callback(Collect, &reference);
    Session(detector);
  }
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("vostrel_log_control_" + std::to_string(::getpid()) + ".log");
  // A leftover file would be read back by the first three cases, which expect no file content.
  std::filesystem::remove(file);
  struct Case {
    std::string setting;
    std::string out;
    std::string err;
    std::string file;
  };
  // The file case stays last, because the earlier ones expect the file to be missing or empty.
  const Case cases[] = {
      {"default", default_out_, default_err_, ""},
      {"stderr", "", reference.all(), ""},
      {"off", "", "", ""},
      {file.string(), "", "", reference.all()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    model_infer_double::reset();
    setenv("VOSTREL_LOG", c.setting.c_str(), 1);
    Vostrel detector;
    CaptureOutput cap;
    Session(detector);
    cap.stop();
    EXPECT_EQ(cap.out(), c.out);
    EXPECT_EQ(cap.err(), c.err);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream written;
    // For a missing file nothing is inserted and the string stays empty, so "no file" and "empty
    // file" compare alike.
    written << in.rdbuf();
    EXPECT_EQ(written.str(), c.file);
  }
  std::filesystem::remove(file);
}

TEST_F(Detector_LogControl, TheSettingChangesOnlyAtTheNextInit) {
  FakePoseModel(kH, kW).Install();
  Vostrel detector;
  setenv("VOSTREL_LOG", "off", 1);
  {
    CaptureOutput cap;
    ASSERT_EQ(detector.init("fake.onnx"), 0);
    // Clearing the variable after init must not bring the error line of get_status back; only the
    // second init below does.
    unsetenv("VOSTREL_LOG");
    EXPECT_EQ(detector.get_status(3), -3);
    cap.stop();
    EXPECT_EQ(cap.out() + cap.err(), "");
  }
  CaptureOutput cap;
  ASSERT_EQ(detector.init("fake.onnx"), 0);
  EXPECT_EQ(detector.get_status(3), -3);
  cap.stop();
  // rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(cap.out().rfind("\nVostrel SDK Version: v_2.4-people-pose\n", 0), 0u);
  EXPECT_EQ(cap.err(), "people pose invalid status query option: 3\n");
}

}  // namespace
