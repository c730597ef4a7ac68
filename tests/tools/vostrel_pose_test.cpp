// End-to-end runs of the vostrel-pose program on generated models and media.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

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

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `name` may contain a folder, which has to exist already. Its extension picks the image format;
// PNG keeps the plain colour exact.
std::string WriteStill(const ScratchDir& dir, const std::string& name, char colour) {
  const std::string path = dir.path(name);
  EXPECT_TRUE(cv::imwrite(path, Plain(colour)));
  return path;
}

// Frames that decode, read back through FFmpeg.
int CountFrames(const std::string& video) {
  // Asking for FFmpeg by name keeps another OpenCV reader from answering. Counting stops at the
  // first failed read, and a file that does not open counts as 0 frames.
  cv::VideoCapture cap(video, cv::CAP_FFMPEG);
  int frames = 0;
  for (cv::Mat f; cap.read(f);) ++frames;
  return frames;
}

// Frame numbers in output order. They are positions in the input, so a gap shows a frame that was
// skipped or not selected.
std::vector<int64_t> Frames(const PoseRun& run) {
  std::vector<int64_t> frames;
  for (const Json& line : run.lines) frames.push_back(line.at("frame").get<int64_t>());
  return frames;
}

// ordered_json keeps the order in which keys were written, so comparing this list checks the order
// of the fields as well as their names.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Checks one person against the design: box, 17 keypoints, absent ones zero.
void ExpectDesignedPerson(const Json& person, const Json& design) {
  // The box must match exactly, while the keypoints get a small tolerance. The fatal checks leave
  // only this helper, not the test that called it.
  EXPECT_EQ(Keys(person), (std::vector<std::string>{"box", "score", "track_id", "keypoints"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(person["box"][i].get<double>(), design["box"][i].get<double>()) << i;
  EXPECT_GT(person["score"].get<double>(), 0.99);
  EXPECT_LE(person["score"].get<double>(), 1.0);
  const Json& kpts = person["keypoints"];
  ASSERT_EQ(kpts.size(), 17u);
  for (size_t k = 0; k < 17; ++k) {
    ASSERT_EQ(kpts[k].size(), 3u);
    const Json& want = design["keypoints"][k];
    // null in the design marks a keypoint that is not visible. The program must write exactly
    // zeros for it, position included, so that no leftover coordinates can be taken for real ones.
    if (want.is_null()) {
      EXPECT_EQ(kpts[k], Json::array({0.0, 0.0, 0.0})) << "keypoint " << k;
    } else {
      EXPECT_NEAR(kpts[k][0].get<double>(), want[0].get<double>(), 1e-3) << "keypoint " << k;
      EXPECT_NEAR(kpts[k][1].get<double>(), want[1].get<double>(), 1e-3) << "keypoint " << k;
      EXPECT_NEAR(kpts[k][2].get<double>(), Design()["person"]["visible_score"].get<double>(), 1e-6);
    }
  }
}

// The person appears in frames 0, 2 and 4 only, so one run covers both kinds of frame and the
// return of a person after a gap.
TEST(VostrelPose_Json, VideoFramesCarryValuesPostureAndTrackIds) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", "WBWBWB", 25.0);
  const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "--posture", "--track", video});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.stdout_is_json_lines) << run.out;
  ASSERT_EQ(run.lines.size(), 6u);

  std::vector<std::string> keys = {"source", "frame",      "frame_id", "timestamp_ms",
                                   "code",   "latency_ms", "people",   "posture"};
  // The input record only on the input's first line; the schema version last on every line.
  std::vector<std::string> first_keys = keys;
  first_keys.push_back("input");
  first_keys.push_back("schema_version");
  keys.push_back("schema_version");
  for (size_t i = 0; i < run.lines.size(); ++i) {
    const Json& line = run.lines[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(Keys(line), i == 0 ? first_keys : keys);
    EXPECT_EQ(line["schema_version"], 1);
    EXPECT_EQ(line["source"], video);
    EXPECT_EQ(line["frame"], i);
    EXPECT_EQ(line["frame_id"], "clip.avi:" + std::to_string(i));
    // 25 frames a second makes 40 ms a frame, so frame 3 is at 120 ms.
    EXPECT_DOUBLE_EQ(line["timestamp_ms"].get<double>(), 40.0 * static_cast<double>(i));
    EXPECT_GE(line["latency_ms"].get<double>(), 0.0);
    const Json& posture = line["posture"];
    EXPECT_EQ(Keys(posture), (std::vector<std::string>{"code", "name", "side_face", "measurements", "stable",
                                                       "stable_since_ms"}));
    // A verdict that changes every frame never becomes stable.
    EXPECT_TRUE(posture["stable"].is_null());
    EXPECT_TRUE(posture["stable_since_ms"].is_null());
    if (i % 2 == 0) {
      EXPECT_EQ(line["code"], 0);
      ASSERT_EQ(line["people"].size(), 1u);
      ExpectDesignedPerson(line["people"][0], Design()["person"]);
      // The identity stays 0 in frames 2 and 4 too: the track has to survive the empty frame in
      // between.
      EXPECT_EQ(line["people"][0]["track_id"], 0);
      EXPECT_EQ(posture["code"], 3);
      EXPECT_EQ(posture["name"], "uneven_shoulders");
      EXPECT_EQ(posture["side_face"], false);
      // The shoulders are 40 px apart and 10 px off level; the nose is 22 px
      // below the box top and the upper shoulder 38 px.
      EXPECT_NEAR(posture["measurements"]["shoulder_angle_deg"].get<double>(), std::atan2(10.0, 40.0) * 180 / M_PI,
                  1e-4);
      // 22 / 38 is about 0.58, and the angle checked above is about 14 degrees, which is what
      // makes the verdict "uneven shoulders".
      EXPECT_NEAR(posture["measurements"]["nose_2_shoulder_height_ratio"].get<double>(), 22.0 / 38.0, 1e-6);
    } else {
      // With posture asked for, a frame without a person gets code -2. Without posture the same
      // frame is an ordinary result with code 0, as the test on stills shows.
      EXPECT_EQ(line["code"], -2);
      EXPECT_EQ(line["people"], Json::array());
      EXPECT_EQ(posture["code"], 4);
      EXPECT_EQ(posture["name"], "no_person");
      EXPECT_EQ(posture["measurements"], Json::object());
    }
  }
  EXPECT_TRUE(Has(run.err, "summary: frames=6 with_people=3 broken=0")) << run.err;
  // One count for each code seen, lowest code first: three black frames with -2 and three white
  // ones with 0.
  EXPECT_TRUE(Has(run.err, "summary: codes -2=3 0=3")) << run.err;
  // The summary's figures agree with the per-frame latencies (nearest-rank
  // p95 of six frames is the slowest one).
  std::vector<double> latencies;
  for (const Json& line : run.lines) latencies.push_back(line["latency_ms"].get<double>());
  double mean = 0.0;
  double p95 = 0.0;
  const size_t at = run.err.find("summary: latency_ms mean=");
  ASSERT_NE(at, std::string::npos) << run.err;
  // Scanning starts where the summary line was found, not at the start of standard error, because
  // sscanf matches only from the beginning of its input. Both numbers must be read before they are
  // compared.
  ASSERT_EQ(std::sscanf(run.err.c_str() + at, "summary: latency_ms mean=%lf p95=%lf", &mean, &p95), 2);
  EXPECT_NEAR(mean, std::accumulate(latencies.begin(), latencies.end(), 0.0) / 6.0, 1e-3);
  EXPECT_NEAR(p95, *std::max_element(latencies.begin(), latencies.end()), 1.1e-3);
  EXPECT_TRUE(Has(run.err, "summary: posture none=0 cheek_on_hand=0 head_down_or_lying=0 uneven_shoulders=3 "
                           "no_person=3"))
      << run.err;
}

// A still has no clock and nothing is classified or tracked here, so these fields are present but
// null. A reader can rely on the keys whatever options were given.
TEST(VostrelPose_Json, StillsWithoutPostureOrTrackingHaveNulls) {
  ScratchDir dir;
  const std::string white = WriteStill(dir, "white.png", 'W');
  const std::string black = WriteStill(dir, "black.png", 'B');
  const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), white, black});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.stdout_is_json_lines) << run.out;
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0]["source"], white);
  // A still's id is the bare file name, without the frame number that video frames carry.
  EXPECT_EQ(run.lines[0]["frame_id"], "white.png");
  EXPECT_EQ(run.lines[1]["source"], black);
  for (const Json& line : run.lines) {
    EXPECT_EQ(line["frame"], 0);
    EXPECT_TRUE(line["timestamp_ms"].is_null());
    EXPECT_TRUE(line["posture"].is_null());
    // The black picture gets 0 as well: finding nobody is not a failure unless posture was asked
    // for.
    EXPECT_EQ(line["code"], 0);
  }
  ASSERT_EQ(run.lines[0]["people"].size(), 1u);
  ExpectDesignedPerson(run.lines[0]["people"][0], Design()["person"]);
  EXPECT_TRUE(run.lines[0]["people"][0]["track_id"].is_null());
  EXPECT_EQ(run.lines[1]["people"], Json::array());
  EXPECT_FALSE(Has(run.err, "summary: posture")) << run.err;
}

// This model reports both people even on black frames, so the frame colour plays no part here. The
// same clip is run with tracking, which keeps both, and with posture, which keeps one.
TEST(VostrelPose_Json, TwoPeopleGetDistinctIdsAndPostureKeepsTheLarger) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "two.avi", "BBB", 10.0);
  const PoseRun tracked = RunPose({"-m", CliFixture("two_people.onnx"), "--track", video});
  ASSERT_EQ(tracked.exit_code, 0) << tracked.err;
  ASSERT_EQ(tracked.lines.size(), 3u);
  for (const Json& line : tracked.lines) {
    ASSERT_EQ(line["people"].size(), 2u);
    EXPECT_EQ(line["people"][0]["box"], Design()["person"]["box"]);
    EXPECT_EQ(line["people"][1]["box"], Design()["second"]["box"]);
    // Identities count from 0 and stay with their person.
    EXPECT_EQ(line["people"][0]["track_id"], 0);
    EXPECT_EQ(line["people"][1]["track_id"], 1);
  }

  const PoseRun posture = RunPose({"-m", CliFixture("two_people.onnx"), "--posture", video});
  ASSERT_EQ(posture.exit_code, 0) << posture.err;
  ASSERT_EQ(posture.lines.size(), 3u);
  // Only the selected person is left in the record, and it is the first of the two that the
  // tracked run lists.
  ASSERT_EQ(posture.lines[0]["people"].size(), 1u);
  ExpectDesignedPerson(posture.lines[0]["people"][0], Design()["person"]);
  EXPECT_EQ(posture.lines[0]["posture"]["code"], 3);
}

TEST(VostrelPose_Options, FrameSelectionAcrossInputs) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "ten.avi", "WWWWWWWWWW", 10.0);
  const std::string still = WriteStill(dir, "still.png", 'W');
  struct Case {
    std::vector<std::string> args;
    std::vector<int64_t> frames;
    // Lets the loop below work out which input each line must name, since frame numbers start
    // again at 0 with the still.
    size_t from_still;  // lines that come from the still image, at the end
  };
  // `--every` starts anew with each input: every fourth frame gives 0, 4 and 8 of the video and
  // then frame 0 of the still. `--max-frames` counts over the whole run: 10 is used up by the
  // video, and 11 leaves one for the still. Leading zeros do not change a number.
  const Case cases[] = {
      {{video, "--every", "3"}, {0, 3, 6, 9}, 0},
      {{video, "--every", "3", "--max-frames", "2"}, {0, 3}, 0},
      {{video, still, "--every", "4"}, {0, 4, 8, 0}, 1},
      {{video, still, "--max-frames", "10"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {{video, still, "--max-frames", "11"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, 1},
      // The largest counts are valid and must not overflow anything.
      {{video, still, "--every", "9223372036854775807", "--max-frames", "9223372036854775807"}, {0, 0}, 1},
      {{video, "--every", "007"}, {0, 7}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-m", CliFixture("person.onnx")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PoseRun run = RunPose(args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Frames(run), c.frames);
    for (size_t i = 0; i < run.lines.size(); ++i) {
      // The last `from_still` lines belong to the still. With 4 lines and one from the still, i =
      // 3 gives 4 >= 4 and expects the still, while i = 2 gives 3 and expects the video.
      EXPECT_EQ(run.lines[i]["source"], i + c.from_still >= run.lines.size() ? still : video) << i;
    }
  }
}

// Apart from the two default rows, each row moves one threshold across the value that the person
// on the white picture has. An option that got lost on the way would leave the default result and
// fail its row.
TEST(VostrelPose_Options, DetectorParametersReachTheDetector) {
  ScratchDir dir;
  const std::string white = WriteStill(dir, "white.png", 'W');
  struct Case {
    std::vector<std::string> args;
    size_t people;
    // 0 cannot clash with a real verdict here, as the rows that ask for posture expect -1, 2, 3 or
    // 4.
    int posture_code;  // 0: posture not asked for
    bool side_face;
    bool keypoints_zeroed;
  };
  // The figures behind the rows: the shoulder angle is atan(10 / 40), about 14 degrees and so
  // below 20; the nose ratio 22 / 38 is about 0.58 and above 0.5; the ear ratio 16 / 41 is about
  // 0.39 and above 0.3, which makes it a side face.
  const Case cases[] = {
      {{}, 1, 0, false, false},
      {{"--det-conf-thresh", "1"}, 0, 0, false, false},
      {{"--kpt-score-thresh", "0.995"}, 1, 0, false, true},
      {{"-p"}, 1, 3, false, false},
      {{"-p", "--min-visible-kpts", "12"}, 1, 4, false, false},   // 11 keypoints are visible
      {{"-p", "--shoulder-angle-thresh", "20"}, 1, -1, false, false},  // 14 degrees is level enough
      {{"-p", "--nose-shoulder-ratio-thresh", "0.5"}, 1, 2, false, false},  // 22/38 counts as head down
      {{"-p", "--ear-shoulder-ratio-max", "0.3"}, 1, -1, true, false},  // ears 16 px over shoulders 41 px
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-m", CliFixture("person.onnx"), white};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const PoseRun run = RunPose(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 1u);
    const Json& line = run.lines[0];
    ASSERT_EQ(line["people"].size(), c.people);
    if (c.people == 1) {
      const Json& nose = line["people"][0]["keypoints"][0];
      // Keypoint 0 is the nose, visible by design. Its score drops to 0 only in the row whose
      // keypoint threshold lies above it, while the person as such stays in the record.
      EXPECT_EQ(nose[2].get<double>() == 0.0, c.keypoints_zeroed);
    }
    if (c.posture_code == 0) {
      EXPECT_TRUE(line["posture"].is_null());
    } else {
      EXPECT_EQ(line["posture"]["code"], c.posture_code);
      EXPECT_EQ(line["posture"]["side_face"], c.side_face);
      // With 11 visible keypoints and 12 required, the verdict is "no person" and the frame's code
      // -2, although the detected person is still listed.
      EXPECT_EQ(line["code"], c.posture_code == 4 ? -2 : 0);
    }
  }
}

// Pictures whose headers declare more pixels than the decoder accepts: it
// throws instead of returning nothing.
const std::string kHugeGreyHeader = "P5\n99999 99999\n255\n";
// The length is given because the data contains zero bytes; without it the string would end at the
// first one.
const std::string kHugePngHeader(
    "\x89PNG\r\n\x1a\n"
    "\x00\x00\x00\x0dIHDR\x00\x00\xea\x60\x00\x00\xea\x60\x08\x02\x00\x00\x00\x0f\xb0\xe2\x15"  // 60000 x 60000 RGB
    "\x00\x00\x00\x00IDAT\x35\xaf\x06\x1e"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    57);

// The exit status tells the kinds of failure apart: 2 for the command line, 3 for the model and
// its settings, 4 for an input, 5 for an output.
TEST(VostrelPose_Errors, ExitCodesAndMessages) {
  ScratchDir dir;
  const std::string white = WriteStill(dir, "white.png", 'W');
  const std::string model = CliFixture("person.onnx");
  // The garbage files carry the right extensions, so they get past any check of the name and fail
  // only when their content is read.
  WriteBytes(dir.path("garbage.onnx"), "not a model at all");
  WriteBytes(dir.path("garbage.png"), "not an image at all");
  WriteBytes(dir.path("garbage.avi"), "not a video at all");
  WriteBytes(dir.path("huge.pgm"), kHugeGreyHeader);
  WriteBytes(dir.path("huge.png"), kHugePngHeader);
  fs::create_directory(dir.path("empty"));
  WriteBytes(dir.path("empty/readme.txt"), "no pictures here");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string message;
  };
  // The rows with status 2 name no model, so bad options must be found before a model is needed.
  // 9223372036854775808 is one more than a signed 64-bit number holds. "97" is all digits and so
  // means a camera, not a file.
  const Case cases[] = {
      {{}, {}, 2, "inputs is required"},
      {{"--frobnicate", white}, {}, 2, "frobnicate"},
      {{"--every", "0", white}, {}, 2, "--every"},
      {{"--max-frames", "-1", white}, {}, 2, "--max-frames"},
      {{"--det-conf-thresh", "1.5", white}, {}, 2, "--det-conf-thresh"},
      {{"--shoulder-angle-thresh", "nan", white}, {}, 2, "--shoulder-angle-thresh"},
      {{"--hand-face-ratio-thresh", "-1", white}, {}, 2, "--hand-face-ratio-thresh"},
      {{"--min-visible-kpts", "18", white}, {}, 2, "--min-visible-kpts"},
      {{"--every", "two", white}, {}, 2, "--every"},
      {{"--every", "9223372036854775808", "-o", dir.path("never.avi"), white}, {}, 2, "--every"},
      {{"--quiet", "--log", dir.path("log.txt"), white}, {}, 2, "--quiet"},
      {{"-m", dir.path("missing.onnx"), white}, {}, 3, "model file not found"},
      {{"-m", dir.path("garbage.onnx"), white}, {}, 3, "cannot load the model"},
      {{"-m", model, white}, {"VOSTREL_MEAN=abc"}, 3, "VOSTREL_MEAN"},
      {{"-m", model, dir.path("missing.png")}, {}, 4, "no such file, folder or camera"},
      {{"-m", model, dir.path("garbage.png")}, {}, 4, "cannot read image"},
      {{"-m", model, dir.path("huge.pgm")}, {}, 4, "cannot read image " + dir.path("huge.pgm") + " (OpenCV: "},
      {{"-m", model, dir.path("huge.png")}, {}, 4, "cannot read image " + dir.path("huge.png") + " (OpenCV: "},
      {{"-m", model, dir.path("garbage.avi")}, {}, 4, "cannot open video"},
      {{"-m", model, dir.path("empty")}, {}, 4, "no image files in folder"},
      {{"-m", model, "97"}, {}, 4, "cannot open camera camera:97"},
      {{"-m", model, white, dir.path("missing.png")}, {}, 4, "missing.png"},
      {{"-m", model, "-o", dir.path("no/such/folder/out.avi"), white}, {}, 5, "does not exist"},
      {{"-m", model, "--log", dir.path("no/such/log.txt"), white}, {}, 5, "cannot open log file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const PoseRun run = RunPose(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    // This also covers the row with a good picture before a missing one: all inputs are checked
    // first, so the good one leaves no line behind.
    EXPECT_EQ(run.out, "") << "no JSON may be written before the run starts";
  }
  EXPECT_FALSE(fs::exists(dir.path("never.avi")));
}

// Damage inside a video costs only the frames it hits. The run reports it, goes on and still ends
// with status 0.
TEST(VostrelPose_Input, BrokenFrameAndEarlyEndAreReportedAndTheRunGoesOn) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "twenty.avi", std::string(20, 'W'), 10.0);
  const std::string bytes = ReadBytes(video);
  const std::vector<size_t> frames = FrameOffsets(bytes);
  ASSERT_EQ(frames.size(), 20u);

  std::string broken = bytes;
  // Frame 10 loses its JPEG data; the container's chunk headers stay intact.
  const size_t span = frames[11] - frames[10] - 16;
  // The zeros replace exactly as many bytes as they cover, so all later chunks stay where the
  // file's index says they are.
  broken.replace(frames[10], span, std::string(span, '\0'));
  WriteBytes(dir.path("broken.avi"), broken);
  // The header still promises 20 frames, but the data breaks off 100 bytes into frame 12. Frames 0
  // to 11 are whole, which is the "12 of 20" in the warning.
  WriteBytes(dir.path("cut.avi"), bytes.substr(0, frames[12] + 100));  // frames 12.. are gone

  struct Case {
    std::string file;
    size_t lines;
    std::string warning;
    std::string summary;
  };
  const Case cases[] = {
      {"broken.avi", 19, "broken.avi: frame 10 cannot be decoded; skipped", "broken=1"},
      {"cut.avi", 12, "cut.avi: the video ended early, after 12 of 20 frames", "broken=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), dir.path(c.file)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.stdout_is_json_lines);
    ASSERT_EQ(run.lines.size(), c.lines);
    EXPECT_TRUE(Has(run.err, c.warning)) << run.err;
    EXPECT_TRUE(Has(run.err, c.summary)) << run.err;
    for (const Json& line : run.lines) EXPECT_EQ(line["people"].size(), 1u);
  }
  const std::vector<int64_t> seen = Frames(RunPose({"-m", CliFixture("person.onnx"), dir.path("broken.avi")}));
  // The skipped frame keeps its number: 9 is followed by 11 and the last line is still 19, so line
  // numbers stay true to the video.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 10), 0);
  EXPECT_EQ(seen.back(), 19);
}

// Each file has a frame count that its name read as a protocol could not give, so the number of
// lines shows which way the name was taken.
TEST(VostrelPose_Input, FileNamesAreNamesNeverProtocols) {
  ScratchDir dir;
  WriteVideo(dir, "a.avi", "WW", 10.0);
  WriteVideo(dir, "b.avi", "WWW", 10.0);
  // Files under names that FFmpeg would take for protocols reading other
  // files or standard input; each holds a frame count of its own.
  struct Case {
    std::string name;
    size_t frames;
  };
  // The concat name would give 5 frames as a protocol, against 4 in the file; standard input would
  // give none, against 5; and a part of b.avi has at most 3, against 6.
  const Case cases[] = {
      {"concat:a.avi|b.avi", 4},  // as a protocol: 2 + 3 frames of the others
      {"pipe:0", 5},              // as a protocol: standard input, which is empty
      {"subfile,,start,0,end,400000,,:b.avi", 6},  // as a protocol: part of b.avi
  };
  for (const Case& c : cases) {
    // Written under an ordinary name first and then renamed, so that making the file does not
    // depend on how the video writer reads such a name.
    fs::rename(WriteVideo(dir, "video.avi", std::string(c.frames, 'W'), 10.0), dir.path(c.name));
  }
  PoseSpawn spawn;
  spawn.cwd = dir.dir();  // relative names, as a user types them
  // The program runs in the scratch folder, where a relative path to the model would no longer
  // lead to it.
  const std::string model = fs::absolute(CliFixture("person.onnx")).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PoseRun run = RunPose({"-m", model, c.name}, spawn);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), c.frames) << run.err;
    EXPECT_EQ(run.lines[0]["source"], c.name);
  }
  // Both files named in it exist, but no file has this whole name. Opening it as a protocol would
  // succeed, so status 4 shows that it was not tried.
  const PoseRun missing = RunPose({"-m", model, "concat:b.avi|a.avi"}, spawn);
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_TRUE(Has(missing.err, "no such file, folder or camera: concat:b.avi|a.avi")) << missing.err;

  // An output name is a name too: not FFmpeg's descriptor 1.
  const PoseRun written = RunPose({"-m", model, "-o", "pipe:1.avi", "a.avi"}, spawn);
  EXPECT_EQ(written.exit_code, 0) << written.err;
  // The two frames are in a file of that name in the scratch folder; taken as a descriptor, the
  // video would have gone into the JSON stream.
  EXPECT_EQ(CountFrames(dir.path("pipe:1.avi")), 2);
}

// In a folder one bad picture is skipped with a warning, whereas the same kind of file given by
// name ends the run with status 4.
TEST(VostrelPose_Input, FolderSkipsUndecodableImagesAndOtherFiles) {
  ScratchDir dir;
  fs::create_directory(dir.path("shots"));
  WriteStill(dir, "shots/a.png", 'W');
  WriteBytes(dir.path("shots/b.jpg"), "truncated");
  WriteStill(dir, "shots/c.png", 'B');
  WriteBytes(dir.path("shots/notes.txt"), "not a picture");
  const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), dir.path("shots")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 2u);
  // The number is the picture's place among the image files: b.jpg takes number 1 although it is
  // skipped, and notes.txt takes none.
  EXPECT_EQ(Frames(run), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(run.lines[0]["source"], dir.path("shots/a.png"));
  EXPECT_EQ(run.lines[1]["source"], dir.path("shots/c.png"));
  EXPECT_EQ(run.lines[0]["people"].size(), 1u);
  EXPECT_EQ(run.lines[1]["people"].size(), 0u);
  EXPECT_TRUE(Has(run.err, "b.jpg: cannot decode the image; skipped")) << run.err;
  EXPECT_TRUE(Has(run.err, "summary: frames=2 with_people=1 broken=1")) << run.err;
}

// Here the decoder throws instead of returning an empty picture. Without a catch around each
// picture, the first file would end the run before b.png was reached.
TEST(VostrelPose_Input, FolderSkipsPicturesWhoseDecoderThrows) {
  ScratchDir dir;
  fs::create_directory(dir.path("shots"));
  WriteBytes(dir.path("shots/a.pgm"), kHugeGreyHeader);
  WriteStill(dir, "shots/b.png", 'W');
  WriteBytes(dir.path("shots/c.png"), kHugePngHeader);
  WriteStill(dir, "shots/d.png", 'B');
  // Run once plainly and once with an annotated folder, as the pictures must be skipped in the
  // same way when there is an output to write.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-o", dir.path("annotated")}}) {
    std::vector<std::string> args = {"-m", CliFixture("person.onnx"), dir.path("shots")};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const PoseRun run = RunPose(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // a.pgm and c.png use up numbers 0 and 2, which leaves 1 and 3 for the two good pictures.
    EXPECT_EQ(Frames(run), (std::vector<int64_t>{1, 3}));
    for (const char* name : {"a.pgm", "c.png"}) {
      EXPECT_TRUE(Has(run.err, dir.path("shots/") + name + ": cannot decode the image (OpenCV: ")) << run.err;
    }
    EXPECT_TRUE(Has(run.err, "summary: frames=2 with_people=1 broken=2")) << run.err;
  }
}

// Pixels of an annotated frame that differ clearly from its plain input;
// compression noise on a plain frame stays far below the threshold.
int Drawn(const cv::Mat& annotated, char colour) {
  cv::Mat diff;
  cv::absdiff(annotated, Plain(colour), diff);
  // Holds the largest difference of the three channels for each pixel, so a coloured line counts
  // even where it leaves one or two channels as they were. An average would weaken it.
  cv::Mat peak(diff.size(), CV_8U);
  for (int y = 0; y < diff.rows; ++y) {
    for (int x = 0; x < diff.cols; ++x) {
      const cv::Vec3b d = diff.at<cv::Vec3b>(y, x);
      peak.at<uint8_t>(y, x) = std::max({d[0], d[1], d[2]});
    }
  }
  // The comparison gives a mask of the pixels that differ by more than 64 of 255, and the count of
  // those is the result.
  return cv::countNonZero(peak > 64);
}

// The input frames are plain, so whatever differs from the plain colour was drawn by the program.
// Both containers are read back to check that neither loses the last frames.
TEST(VostrelPose_Output, AnnotatedVideoHasTheInputSizeAndFrameCount) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", "WBWBWBW", 10.0);
  for (const std::string ext : {".avi", ".mp4"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir.path("annotated" + ext);
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "-p", "-t", "-o", out, video});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.lines.size(), 7u);
    cv::VideoCapture cap(out, cv::CAP_FFMPEG);
    ASSERT_TRUE(cap.isOpened());
    EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_WIDTH), kFrameSize.width);
    EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_HEIGHT), kFrameSize.height);
    EXPECT_NEAR(cap.get(cv::CAP_PROP_FPS), 10.0, 1e-6);
    std::vector<cv::Mat> frames;
    // read may reuse the memory of `f` for the next frame, and copying a Mat only shares its
    // pixels. Without clone all entries could end up showing the last frame.
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
    ASSERT_EQ(frames.size(), 7u);
    // Frames with the person carry a box and a skeleton (hundreds of pixels),
    // frames without only the posture label.
    for (size_t i = 0; i < frames.size(); i += 2) EXPECT_GT(Drawn(frames[i], 'W'), 300) << i;
    // The label alone is small, so the bound for black frames is lower than the 300 pixels asked
    // of those with a person.
    for (size_t i = 1; i < frames.size(); i += 2) EXPECT_GT(Drawn(frames[i], 'B'), 50) << i;
  }
}

// The summary names the codec a video was written with (H.264 for the MP4
// family, where FFmpeg has an encoder for it); a folder of images has none.
TEST(VostrelPose_Output, TheSummaryNamesTheVideoCodec) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", "WBW", 10.0);
  // An empty codec marks the folder case. A name without a video extension makes the output a
  // folder of images.
  const std::pair<std::string, std::string> cases[] = {
      {"annotated.mp4", "H.264"}, {"annotated.mov", "H.264"}, {"annotated.avi", "Motion JPEG"}, {"frames", ""}};
  for (const auto& [name, codec] : cases) {
    SCOPED_TRACE(name);
    const std::string out = dir.path(name);
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "-o", out, video});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string written = "annotated output: " + out + " (3 frames)\n";
    ASSERT_TRUE(Has(run.err, written)) << run.err;
    if (codec.empty()) {
      EXPECT_FALSE(Has(run.err, "annotated output codec:")) << run.err;
    } else {
      // Both lines are searched for as one piece, so the codec has to follow directly after the
      // line about the output.
      EXPECT_TRUE(Has(run.err, written + "vostrel-pose: annotated output codec: " + codec + "\n")) << run.err;
    }
  }
}

// A stop request must leave a playable file, not a torn one: the frame in hand is finished, the
// video is closed and the summary is written before the program exits.
TEST(VostrelPose_Output, AStoppedRunStillFinishesItsVideoAndSummary) {
  ScratchDir dir;
  // Long enough that the signal arrives while frames are still being processed. If it came too
  // late, the check for fewer than 3000 lines would say so.
  const std::string video = WriteVideo(dir, "long.avi", std::string(3000, 'W'), 25.0);
  const std::string out = dir.path("annotated.avi");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "-o", out, video}, {}, signal);
    // The shell's convention for a signal: 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(run.exit_code, 128 + signal) << run.err;
    ASSERT_GT(run.lines.size(), 0u);
    EXPECT_LT(run.lines.size(), 3000u) << "the signal came too late to test anything";
    EXPECT_TRUE(run.stdout_is_json_lines);
    EXPECT_TRUE(Has(run.err, "summary: frames=" + std::to_string(run.lines.size()) + " ")) << run.err;
    // JSON lines, summary and video have to agree on the count, so the signal may not fall between
    // writing a frame's line and its picture.
    EXPECT_EQ(CountFrames(out), static_cast<int>(run.lines.size()));
  }
}

// An ignored signal stays ignored across exec, so the program can see it at its start and must
// then not install its own handler. If it did, the hangup would cut the run short with status 129.
TEST(VostrelPose_Output, AHangupIgnoredAtStartStaysIgnored) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", std::string(60, 'W'), 25.0);
  PoseSpawn spawn;
  spawn.stop_signal = SIGHUP;
  spawn.ignored_signals = {SIGHUP};  // as nohup starts it
  const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), video}, spawn);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.lines.size(), 60u);
}

// Once its reader is gone the JSON stream cannot be completed, which is an output error with
// status 5. The annotated video does not depend on that reader and is still closed properly.
TEST(VostrelPose_Output, AReaderThatGoesAwayEndsTheRunWithItsOutputsFinished) {
  ScratchDir dir;
  // More JSON than a pipe holds, so the program meets the closed pipe
  // however fast it runs.
  const std::string video = WriteVideo(dir, "clip.avi", std::string(300, 'W'), 25.0);
  for (const std::string name : {"pipe.mp4", "pipe.avi"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path(name);
    PoseSpawn spawn;
    spawn.close_stdout_after_first_line = true;
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "-o", out, video}, spawn);
    EXPECT_EQ(run.exit_code, 5) << run.err;
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    EXPECT_TRUE(Has(run.err, "error: cannot write the JSON stream on standard output: Broken pipe")) << run.err;
    EXPECT_TRUE(Has(run.err, "summary: frames=")) << run.err;
    const size_t at = run.err.find("annotated output: " + out + " (");
    ASSERT_NE(at, std::string::npos) << run.err;
    // Skips "annotated output: " (18 characters), the path and " (" (2 more) to land on the frame
    // count, where atoi stops at the first character that is not a digit.
    const int written = std::atoi(run.err.c_str() + at + out.size() + 20);
    EXPECT_GE(written, 1);
    // The count in the message is compared with the frames that really decode, so an unfinished
    // file would be noticed.
    EXPECT_EQ(CountFrames(out), written);
  }
}

// Everything below `root`: file bytes, link targets and folders.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keyed by path relative to `root`. Comparing two snapshots shows files that were added,
  // removed, changed or replaced by another kind of entry, but not changed timestamps.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as a folder, and a link replaced by a copy of its target would go unnoticed.
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = ReadBytes(entry.path().string());
    }
  }
  return entries;
}

// A run refused before it writes anything: exit status 2, `message` in the
// error line, nothing on standard output and nothing changed below `dir`.
struct Refusal {
  std::vector<std::string> args;
  std::string stdout_file;  // empty: captured as usual
  std::string message;
};

// Takes a snapshot of the folder on both sides of the run. The exit status and message alone would
// not show an output that was emptied before the refusal.
void ExpectRefusedBeforeWriting(const ScratchDir& dir, const std::string& model, const Refusal& c) {
  SCOPED_TRACE(::testing::PrintToString(c.args));
  const std::map<std::string, std::string> before = Snapshot(dir.dir());
  PoseSpawn spawn;
  spawn.stdout_file = c.stdout_file;
  std::vector<std::string> args = {"-m", model};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const PoseRun run = RunPose(args, spawn);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_TRUE(Has(run.err, "vostrel-pose: error: ")) << run.err;
  EXPECT_TRUE(Has(run.err, c.message)) << run.err;
  EXPECT_EQ(run.out, "");
  // Compared with == inside EXPECT_TRUE, so that a failure does not print the bytes of whole
  // videos.
  EXPECT_TRUE(Snapshot(dir.dir()) == before) << "nothing may be written";
}

// The cases reach one file by different routes: the same path, a path through "..", a symbolic
// link and a hard link. Comparing path texts would catch only the first, so the files themselves
// have to be compared.
TEST(VostrelPose_Output, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  ScratchDir dir;
  const std::string clip = WriteVideo(dir, "clip.avi", "WWW", 10.0);
  const std::string white = WriteStill(dir, "white.png", 'W');
  const std::string shots = dir.path("shots");
  fs::create_directory(shots);
  WriteStill(dir, "shots/a.png", 'W');
  WriteStill(dir, "shots/b.png", 'B');
  fs::create_directory(dir.path("sub"));
  const std::string model = dir.path("model.onnx");
  // One case names the model as the log file. With a copy inside the scratch folder, the snapshot
  // covers it and the shared fixture is out of reach.
  fs::copy_file(CliFixture("person.onnx"), model);
  fs::create_symlink(clip, dir.path("link.avi"));
  fs::create_hard_link(clip, dir.path("hard.avi"));
  // Output folders holding inputs under the names annotated images get.
  fs::create_directory(dir.path("out"));
  // The name is the one that the annotated frame 0 of b.png would get, so writing into this folder
  // would go straight through the link into the input.
  fs::create_hard_link(dir.path("shots/b.png"), dir.path("out/b_000000.jpg"));
  fs::create_directory(dir.path("out2"));
  fs::create_symlink(white, dir.path("out2/white_000000.jpg"));

  const std::string refusal = "; refusing to overwrite an input";
  // The model counts as an input too, and so does a file that the shell has already connected to
  // standard output. An output with a picture's extension is treated as a folder, hence the
  // wording in the case of white.png.
  const Refusal cases[] = {
      {{"-o", clip, clip}, "", "the annotated output " + clip + " is the same file as the input " + clip + refusal},
      {{"-o", dir.path("sub/../clip.avi"), clip}, "", "is the same file as the input " + clip},
      {{"-o", dir.path("link.avi"), clip}, "", "link.avi is the same file as the input " + clip},
      {{"-o", dir.path("hard.avi"), clip}, "", "hard.avi is the same file as the input " + clip},
      {{"--log", clip, white, clip}, "", "the log file " + clip + " is the same file as the input " + clip},
      {{"--log", model, white}, "", "the log file " + model + " is the same file as the input " + model},
      {{"-o", shots, shots}, "", "the annotated output folder " + shots + " is the same folder as the input " + shots},
      {{"-o", dir.path("sub/../shots/"), shots}, "", "is the same folder as the input " + shots},
      {{"-o", dir.path("out"), shots}, "", "holds b_000000.jpg, which is the input " + shots + "/b.png" + refusal},
      {{"-o", dir.path("out2"), white}, "", "holds white_000000.jpg, which is the input " + white},
      {{"-o", white, white}, "", "the annotated output folder " + white + " is the same file as the input " + white},
      {{clip}, clip, "standard output is the same file as the input " + clip + refusal},
  };
  for (const Refusal& c : cases) ExpectRefusedBeforeWriting(dir, model, c);

  // Annotated copies beside the pictures they come from replace nothing.
  const PoseRun beside = RunPose({"-m", model, "-o", shots, shots + "/a.png"});
  // Sharing a folder is not enough for a refusal: a_000000.jpg is a new name beside a.png, so no
  // input is lost.
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_TRUE(fs::exists(shots + "/a_000000.jpg"));
  // Nor does writing to a device that is also an input: /dev/null goes on to
  // be tried as a camera.
  PoseSpawn to_null;
  to_null.stdout_file = "/dev/null";
  const PoseRun device = RunPose({"-m", model, "/dev/null"}, to_null);
  // Status 4 instead of 2 shows that the check for shared files let the device pass and that the
  // run failed later, on opening it as an input.
  EXPECT_EQ(device.exit_code, 4) << device.err;
  EXPECT_TRUE(Has(device.err, "cannot open camera /dev/null")) << device.err;
}

// Two outputs opened on one file would overwrite each other's lines. The check has to work both
// for files that exist and for those that are yet to be made.
TEST(VostrelPose_Output, TwoOutputsInOneFileAreRefusedBeforeAnythingIsWritten) {
  ScratchDir dir;
  const std::string clip = WriteVideo(dir, "clip.avi", "WWW", 10.0);
  const std::string model = CliFixture("posture.onnx");
  const std::string kept = dir.path("kept.txt");
  WriteBytes(kept, "earlier lines\n");
  // Two different names for one existing file, which only a comparison of the files themselves can
  // reveal.
  fs::create_hard_link(kept, dir.path("kept_link.txt"));
  fs::create_directory(dir.path("sub"));
  // As long as the file does not exist there is nothing on disk to compare, so here the paths have
  // to be matched, also when one of them takes a detour through "..".
  const std::string fresh = dir.path("run.txt");  // no such file yet
  const std::string refusal = "; refusing to write two outputs into one file";
  const std::string error = "vostrel-pose: error: ";
  const Refusal cases[] = {
      {{"--posture", "--log", fresh, "--events", fresh, clip}, "",
       error + "the events file " + fresh + " is the same file as the log file " + fresh + refusal},
      {{"-o", dir.path("out.avi"), "--log", dir.path("sub/../out.avi"), clip}, "",
       error + "the log file " + dir.path("sub/../out.avi") + " is the same file as the annotated output " +
           dir.path("out.avi") + refusal},
      {{"--posture", "--log", kept, "--events", dir.path("kept_link.txt"), clip}, "",
       error + "the events file " + dir.path("kept_link.txt") + " is the same file as the log file " + kept},
      {{"--log", kept, clip}, kept, error + "the log file " + kept + " is the same file as standard output" + refusal},
  };
  for (const Refusal& c : cases) ExpectRefusedBeforeWriting(dir, model, c);

  // Separate files, and the events on standard output, are fine.
  const PoseRun apart = RunPose({"-m", model, "--posture", "--log", fresh, "--events", "-", clip});
  EXPECT_EQ(apart.exit_code, 0) << apart.err;
  EXPECT_TRUE(fs::exists(fresh));
}

// Every kind of output is made to fail while it is being written, after it has been opened without
// trouble. Each failure must give status 5 and name the file.
TEST(VostrelPose_Output, AFailedWriteEndsTheRunNamingTheFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  ScratchDir dir;
  const std::string clip = WriteVideo(dir, "clip.avi", std::string(40, 'W'), 10.0);
  // Linux's /dev/full opens normally and answers each write with "no space left". The links give
  // it a video name and the name of an annotated image, so that the program picks the matching
  // writer.
  fs::create_symlink("/dev/full", dir.path("full.avi"));
  fs::create_directory(dir.path("frames"));
  fs::create_symlink("/dev/full", dir.path("frames/clip_000000.jpg"));
  struct Case {
    std::vector<std::string> args;
    std::string stdout_file;
    // In bytes; 0 in the rows that do not rely on a limit.
    int64_t file_size_limit;
    std::string message;
  };
  const std::string video_error = "error: cannot write the output video ";
  // The rows with a limit send the JSON to /dev/null, so that the named file is the output that
  // meets the limit. The rows with `--quiet` keep library lines out of the picture.
  const Case cases[] = {
      {{}, "/dev/full", 0, "error: cannot write the JSON stream on standard output: No space left on device"},
      {{"--log", "/dev/full"}, "", 0, "error: cannot write the log file /dev/full"},
      {{"--quiet", "-o", dir.path("full.avi")}, "", 0, video_error + dir.path("full.avi") + ": the finished file"},
      {{"--quiet", "-o", dir.path("frames")}, "", 0,
       "error: cannot write " + dir.path("frames/clip_000000.jpg") + ": No space left on device"},
      // A size limit lets the first frames through, as a disk that fills up does.
      {{"--quiet", "-o", dir.path("cut.avi")}, "/dev/null", 16384, video_error + dir.path("cut.avi")},
      {{"--quiet", "-o", dir.path("cut.mkv")}, "/dev/null", 16384, video_error + dir.path("cut.mkv")},
      // H.264 keeps the 40 frames within 5 KB.
      {{"--quiet", "-o", dir.path("cut.mp4")}, "/dev/null", 2048, video_error + dir.path("cut.mp4")},
      {{"--log", dir.path("cut.log")}, "/dev/null", 2048, "error: cannot write the log file " + dir.path("cut.log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PoseSpawn spawn;
    spawn.stdout_file = c.stdout_file;
    spawn.file_size_limit = c.file_size_limit;
    std::vector<std::string> args = {"-m", CliFixture("person.onnx"), clip};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PoseRun run = RunPose(args, spawn);
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    EXPECT_FALSE(Has(run.err, "annotated output: ")) << "a failed output is not reported as written";
  }
}

// Opening a pipe for writing normally waits until somebody opens it for reading. The program has
// to notice the missing reader and give up, for all four kinds of output.
TEST(VostrelPose_Output, APipeWithoutAReaderIsRefusedAtOnce) {
  ScratchDir dir;
  const std::string clip = WriteVideo(dir, "clip.avi", "WWW", 10.0);
  fs::create_directory(dir.path("frames"));
  for (const char* pipe : {"log", "events", "video.avi", "frames/clip_000000.jpg"}) {
    // The last pipe has the name of the first annotated image, so the folder itself opens without
    // trouble and the error comes with the first frame.
    ASSERT_EQ(::mkfifo(dir.path(pipe).c_str(), 0600), 0) << pipe;
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string no_reader = ": it is a pipe without a reader";
  const Case cases[] = {
      {{"--log", dir.path("log")}, "error: cannot open log file " + dir.path("log") + no_reader},
      {{"-p", "--events", dir.path("events")}, "error: cannot create the events file " + dir.path("events") + no_reader},
      {{"-o", dir.path("video.avi")}, "error: cannot create the output video " + dir.path("video.avi") + no_reader},
      {{"-o", dir.path("frames")}, "error: cannot write " + dir.path("frames/clip_000000.jpg") + no_reader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PoseSpawn spawn;
    spawn.timeout_seconds = 30;  // waiting for a reader would hang forever
    std::vector<std::string> args = {"-m", CliFixture("person.onnx"), clip};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PoseRun run = RunPose(args, spawn);
    // Status 5 also tells a refusal apart from a run that hung and was ended by the time limit.
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
  }
}

// The counterpart of the test above: with a reader in place the same kind of pipe must work, even
// for a video, although a pipe cannot be rewound to fill in a header afterwards.
TEST(VostrelPose_Output, APipeWithAReaderGetsTheWholeOutput) {
  ScratchDir dir;
  const std::string clip = WriteVideo(dir, "clip.avi", "WWW", 10.0);
  for (const char* name : {"log", "video.avi"}) {
    SCOPED_TRACE(name);
    const std::string pipe = dir.path(name);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Written by the reader thread and looked at only after the join, so it needs no lock.
    std::string received;
    // A reader waiting in open counts as present, as a `cat pipe` started first does.
    std::thread reader([&] {
      std::ifstream in(pipe, std::ios::binary);
      // Reads until the writing end is closed, so `received` holds all that the program wrote.
      received.assign(std::istreambuf_iterator<char>(in), {});
    });
    PoseSpawn spawn;
    spawn.timeout_seconds = 60;
    const std::string option = std::string(name) == "log" ? "--log" : "-o";
    const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), clip, option, pipe}, spawn);
    // Has to come before the checks on `received`. It returns once the program has closed its end
    // of the pipe.
    reader.join();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.lines.size(), 3u);
    if (option == "--log") {
      // The library writes this line when it shuts down, so finding it shows that the log was
      // still connected at the very end.
      EXPECT_TRUE(Has(received, "Vostrel SDK uninit success")) << received;
    } else {
      // An AVI file starts with "RIFF", so the reader got the file from its first byte.
      EXPECT_EQ(received.compare(0, 4, "RIFF"), 0);
      EXPECT_TRUE(Has(run.err, "annotated output: " + pipe + " (3 frames)")) << run.err;
    }
  }
}

// Every second frame of the clip is a white one, so all three images must show the person.
TEST(VostrelPose_Output, AnnotatedFolderHoldsOneImagePerFrame) {
  ScratchDir dir;
  const std::string video = WriteVideo(dir, "clip.avi", "WBWBW", 10.0);
  const std::string out = dir.path("frames");
  const PoseRun run = RunPose({"-m", CliFixture("person.onnx"), "--every", "2", "-o", out, video});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  // The number in a name is the frame's place in the video and not a running count of images, so
  // an image can be matched with its JSON line.
  EXPECT_EQ(names, (std::vector<std::string>{"clip_000000.jpg", "clip_000002.jpg", "clip_000004.jpg"}));
  for (const std::string& name : names) {
    const cv::Mat img = cv::imread(out + "/" + name);
    EXPECT_EQ(img.size(), kFrameSize) << name;
    EXPECT_GT(Drawn(img, 'W'), 300) << name;
  }
}

// The library prints to the same standard output that carries the JSON. The program has to divert
// those lines, or a reader would meet text that is not JSON.
TEST(VostrelPose_StandardStreams, LibraryLinesNeverReachTheJsonStream) {
  ScratchDir dir;
  const std::string white = WriteStill(dir, "white.png", 'W');
  const std::string black = WriteStill(dir, "black.png", 'B');
  const std::string log = dir.path("library.log");
  // The library's standard-output lines, and its failure line on standard
  // error (posture asked for on a frame without people).
  const std::vector<std::string> out_lines = {"pose decoded detections: 1", "Vostrel SDK uninit success"};
  const std::string failure = "\u59ff\u6001\u68c0\u6d4b\u5931\u8d25\uff01";
  // The two kinds of library line are tracked separately because `--quiet` treats them
  // differently: it drops the standard-output lines but lets the failure line through. With
  // `--log` both go into the file and leave standard error.
  struct Case {
    std::vector<std::string> args;
    bool out_lines_on_stderr;
    bool failure_on_stderr;
    bool in_log;
  };
  const Case cases[] = {
      {{}, true, true, false},
      {{"--log", log}, false, false, true},
      {{"--quiet"}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Removes the log of an earlier case, whose lines would otherwise be found again.
    fs::remove(log);
    // One run needs both pictures: the white one gives the line about a detection and the black
    // one the failure line.
    std::vector<std::string> args = {"-m", CliFixture("person.onnx"), "-p", white, black};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PoseRun run = RunPose(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.stdout_is_json_lines) << run.out;
    EXPECT_EQ(run.lines.size(), 2u);
    // No log file counts as an empty one, so the cases without `--log` simply expect to find
    // nothing in it.
    const std::string logged = fs::exists(log) ? ReadBytes(log) : std::string();
    for (const std::string& line : out_lines) {
      EXPECT_EQ(Has(run.err, line), c.out_lines_on_stderr) << line;
      EXPECT_EQ(Has(logged, line), c.in_log) << line;
    }
    EXPECT_EQ(Has(run.err, failure), c.failure_on_stderr);
    EXPECT_EQ(Has(logged, failure), c.in_log);
    // The program's own lines stay on standard error in every mode.
    EXPECT_TRUE(Has(run.err, "summary: frames=2")) << run.err;
  }
}

// OpenCV writes its messages itself, without passing through the library, so they need a test of
// their own: one that misses the diversion would land between the JSON lines.
TEST(VostrelPose_StandardStreams, OpenCvLogMessagesTakeTheLibraryLinesWay) {
  ScratchDir dir;
  const std::string clip = WriteVideo(dir, "clip.avi", "WW", 10.0);
  const std::string log = dir.path("library.log");
  // At this level OpenCV writes an information line to std::cout when its
  // video reader first starts.
  const std::vector<std::string> env = {"OPENCV_LOG_LEVEL=INFO"};
  const std::string opencv_line = "[ INFO:";
  struct Case {
    std::vector<std::string> args;
    bool on_stderr;
    bool in_log;
  };
  // The same routes as for the library's standard-output lines: standard error by default, the
  // file with `--log`, nowhere with `--quiet`.
  const Case cases[] = {
      {{}, true, false},
      {{"--log", log}, false, true},
      {{"--quiet"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(log);
    std::vector<std::string> args = {"-m", CliFixture("person.onnx"), clip};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PoseRun run = RunPose(args, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.stdout_is_json_lines) << run.out;
    EXPECT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(Has(run.err, opencv_line), c.on_stderr) << run.err;
    EXPECT_EQ(Has(fs::exists(log) ? ReadBytes(log) : std::string(), opencv_line), c.in_log);
  }
}

// Counts occurrences that do not overlap, going on behind each hit. `part` must not be empty, or
// the search would never move forward.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The first run asks for OpenCV outright and the second ends up there by falling back. Both report
// the same backend, so only the warning and the summary's `requested` and `fallback` fields tell
// them apart.
TEST(VostrelPose_Runtime, SummaryShowsTheBackendAndAFallbackIsWarnedOnce) {
  ScratchDir dir;
  const std::string clip = WriteVideo(dir, "clip.avi", "WWW", 10.0);
  const std::string warning = "vostrel-pose: warning: the runtime fell back from onnxruntime to opencv: ";

  // A backend that was asked for by name is no fallback, so no warning may appear.
  const PoseRun chosen = RunPose({"-m", CliFixture("person.onnx"), clip}, {"MODELINFER_BACKEND=opencv"});
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_EQ(chosen.lines.size(), 3u);
  EXPECT_TRUE(Has(chosen.err, "vostrel-pose: summary: runtime backend=opencv version=")) << chosen.err;
  EXPECT_TRUE(Has(chosen.err, " requested=opencv\n")) << chosen.err;
  EXPECT_FALSE(Has(chosen.err, "fell back")) << chosen.err;

  // With "auto", a library that cannot be loaded drops the run to OpenCV DNN.
  const std::string missing = dir.path("missing/libonnxruntime.so.1");
  const PoseRun fell = RunPose({"-m", CliFixture("person.onnx"), clip},
                               {"MODELINFER_BACKEND=auto", "MODELINFER_ONNXRUNTIME_LIBRARY=" + missing});
  ASSERT_EQ(fell.exit_code, 0) << fell.err;
  EXPECT_EQ(fell.lines.size(), 3u);
  // The reason depends on how the tests were built: with ONNX Runtime support the missing path is
  // reported, without it the backend was never there to try.
  const std::string reason = VOSTREL_TEST_HAVE_ONNXRUNTIME ? "library not found: " + missing : "not built";
  // Once for the run and not once for each of the three frames.
  EXPECT_EQ(Count(fell.err, "fell back"), 1u) << fell.err;
  EXPECT_TRUE(Has(fell.err, warning + reason + "\n")) << fell.err;
  // Before the first frame: the warning comes ahead of the summary.
  EXPECT_LT(fell.err.find(warning), fell.err.find("summary: frames=")) << fell.err;
  EXPECT_TRUE(Has(fell.err, "summary: runtime backend=opencv version=")) << fell.err;
  EXPECT_TRUE(Has(fell.err, " requested=auto fallback=\"" + reason + "\"\n")) << fell.err;
}

// Real footage has no designed answer, so this test checks ranges and rules that hold for any
// correct result instead of exact values.
TEST(VostrelPose_DefaultModel, SampleVideoWithPostureAndTracking) {
  const std::string model = std::string(std::getenv("VOSTREL_MODEL_DIR") ? std::getenv("VOSTREL_MODEL_DIR") : ".") +
                            "/default.onnx";
  const std::string video = std::string(VOSTREL_SAMPLES_DIR) + "/vtest.avi";
  // Both files are fetched or built separately, so without them the test is skipped and does not
  // fail.
  if (!fs::exists(model) || !fs::exists(video)) {
    GTEST_SKIP() << "needs the default model and the sample media (targets vostrel_default_model, "
                    "scripts/fetch_samples.sh)";
  }
  PoseSpawn spawn;
  // The full-size model: a second natively, minutes under emulation.
  spawn.timeout_seconds = 900;
  const PoseRun run = RunPose({"-m", model, "-p", "-t", "--max-frames", "8", video}, spawn);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.stdout_is_json_lines);
  ASSERT_EQ(run.lines.size(), 8u);
  cv::VideoCapture cap(video, cv::CAP_FFMPEG);
  // The size is read from the video itself, so the bounds below fit whatever sample is in place.
  const double width = cap.get(cv::CAP_PROP_FRAME_WIDTH);
  const double height = cap.get(cv::CAP_PROP_FRAME_HEIGHT);
  size_t people = 0;
  for (const Json& line : run.lines) {
    ASSERT_TRUE(line["code"] == 0 || line["code"] == -2) << line;
    ASSERT_TRUE(line["posture"].is_object());
    const int posture = line["posture"]["code"];
    // -1 is the verdict when nothing is wrong with the posture, and 1 to 4 are the named findings;
    // 0 never appears as a verdict.
    EXPECT_TRUE(posture == -1 || (posture >= 1 && posture <= 4)) << posture;
    EXPECT_EQ(line["posture"]["name"].is_string(), true);
    // With posture classification only the selected person is kept.
    EXPECT_LE(line["people"].size(), 1u);
    for (const Json& p : line["people"]) {
      ++people;
      const Json& b = p["box"];
      // Corners are pixel positions inside the frame, so the largest one allowed is width - 1 and
      // not width. A box may shrink to a point but not turn inside out.
      EXPECT_TRUE(b[0] >= 0 && b[0] <= b[2] && b[2] <= width - 1) << b;
      EXPECT_TRUE(b[1] >= 0 && b[1] <= b[3] && b[3] <= height - 1) << b;
      EXPECT_TRUE(p["score"] >= 0.25 && p["score"] <= 1.0) << p["score"];
      // A person may be without an identity in some frame even with tracking on, so null is
      // accepted here.
      EXPECT_TRUE(p["track_id"].is_number_integer() || p["track_id"].is_null());
      ASSERT_EQ(p["keypoints"].size(), 17u);
      for (const Json& k : p["keypoints"]) {
        EXPECT_TRUE(k[2] >= 0.0 && k[2] <= 1.0) << k;
        // Keypoints with score 0 are placeholders at (0, 0), so only those with a score are held
        // to the frame's bounds.
        if (k[2] > 0.0) {
          EXPECT_TRUE(k[0] >= 0 && k[0] <= width - 1 && k[1] >= 0 && k[1] <= height - 1) << k;
        }
      }
    }
  }
  // The checks on people pass unnoticed when the lists are empty, so at least one person has to be
  // found in the eight frames.
  EXPECT_GT(people, 0u) << "the sample shows people walking";
}

}  // namespace
