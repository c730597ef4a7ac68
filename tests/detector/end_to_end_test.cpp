// The detector end to end through the real runtime on generated fixture
// models: letterbox mapping, channel handling, posture and tracking.
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "vostrel/vostrel.h"

namespace {

// Without VOSTREL_MODEL_DIR the path is relative, so the tests must then run from the directory
// that contains models/.
std::string Fixture(const char* name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : "models") + "/detector/" + name;
}

// A uniform BGR frame.
std::vector<uint8_t> Uniform(int h, int w, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> f(static_cast<size_t>(h) * w * 3);
  // The size is a multiple of 3, so f[i + 2] stays inside the buffer on the last step.
  for (size_t i = 0; i < f.size(); i += 3) {
    f[i] = b;
    f[i + 1] = g;
    f[i + 2] = r;
  }
  return f;
}

// Captures output for as long as the object lives. The text is never read, so it simply keeps the
// engine's messages out of the test log.
class Quiet {
 public:
  CaptureOutput cap;
};

bool InitQuietly(Vostrel& d, const std::string& path) {
  Quiet q;
  return d.init(path.c_str()) == 0;
}

int InferQuietly(Vostrel& d, const std::vector<uint8_t>& f, int h, int w, int c, PoseFrameResult& r, bool posture) {
  // The local is destroyed only after the return expression has been evaluated, so the whole call
  // is covered.
  Quiet q;
  return d.inference(f.data(), h, w, c, r, posture);
}

// The letterbox fixture's person in network pixels (64 x 64 input).
constexpr float kNetBox[4] = {12, 4, 52, 60};
// The nose lies 14 pixels below the box top (18 - 4), the distance that the posture test relies
// on.
constexpr float kNetNose[2] = {32, 18};

// scale is network pixels per frame pixel; left and top are the padding in network pixels.
struct Letterbox {
  float scale;
  int left, top;
};

// The documented letterbox geometry, worked out independently of the engine.
Letterbox Geometry(int h, int w) {
  // The smaller ratio wins so that both sides fit. A 360 x 640 (height x width) frame gives
  // min(0.178, 0.1) = 0.1, a 64 x 36 picture, and 28 rows of slack that put top at 14.
  const float scale = std::min(64.0f / h, 64.0f / w);
  const int new_w = static_cast<int>(std::round(w * scale));
  const int new_h = static_cast<int>(std::round(h * scale));
  // Subtracting 0.1 decides which side gets the odd pixel. With height 59 the slack is 5, and 2.5
  // - 0.1 = 2.4 rounds to 2 above, leaving 3 below. Plain rounding of 2.5 would put 3 above.
  return {scale, static_cast<int>(std::round((64 - new_w) * 0.5f - 0.1f)),
          static_cast<int>(std::round((64 - new_h) * 0.5f - 0.1f))};
}

// Takes off the padding, divides by the scale, clamps to 0..limit - 1 and rounds last. In the 360
// x 640 frame the top edge 4 gives (4 - 14) / 0.1 = -100 and becomes 0, while the bottom edge 60
// gives 460 and becomes 359.
int ExpectedEdge(float net, int pad, float scale, int limit) {
  float v = (net - pad) / scale;
  v = std::min(v, static_cast<float>(limit - 1));
  v = std::max(v, 0.0f);
  return static_cast<int>(std::round(v));
}

TEST(Detector_EndToEnd, BoxesAndKeypointsMapBackThroughTheLetterbox) {
  Vostrel detector;
  ASSERT_TRUE(InitQuietly(detector, Fixture("letterbox.onnx")));
  // Square, wide, tall, odd horizontal and odd vertical slack, and a frame
  // smaller than the input.
  const int sizes[][2] = {{64, 64}, {360, 640}, {200, 100}, {101, 99}, {59, 64}, {32, 48}};
  for (const auto& s : sizes) {
    const int h = s[0], w = s[1];
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const Letterbox g = Geometry(h, w);
    PoseFrameResult r;
    ASSERT_EQ(InferQuietly(detector, Uniform(h, w, 40, 80, 120), h, w, 3, r, false), 0);
    ASSERT_EQ(r.det.size(), 1u);
    EXPECT_EQ(r.det[0].x1, ExpectedEdge(kNetBox[0], g.left, g.scale, w));
    EXPECT_EQ(r.det[0].y1, ExpectedEdge(kNetBox[1], g.top, g.scale, h));
    EXPECT_EQ(r.det[0].x2, ExpectedEdge(kNetBox[2], g.left, g.scale, w));
    EXPECT_EQ(r.det[0].y2, ExpectedEdge(kNetBox[3], g.top, g.scale, h));
    ASSERT_EQ(r.kpt[0].size(), 17u);
    // Keypoints keep fractional coordinates, unlike the integer box edges, so they are compared
    // with a tolerance. In the 360 x 640 frame the nose lands at (320, 40).
    EXPECT_NEAR(r.kpt[0][0].x, (kNetNose[0] - g.left) / g.scale, 1e-3);
    EXPECT_NEAR(r.kpt[0][0].y, (kNetNose[1] - g.top) / g.scale, 1e-3);
    EXPECT_EQ(r.kpt[0][11].score, 0.0f);  // absent hip
  }
}

TEST(Detector_EndToEnd, OneThreeAndFourChannelFramesGiveTheSameDetections) {
  Vostrel detector;
  ASSERT_TRUE(InitQuietly(detector, Fixture("moving.onnx")));
  const int h = 96, w = 128;
  std::vector<uint8_t> grey(h * w), bgr(h * w * 3), bgra(h * w * 4), colour(h * w * 3);
  for (int i = 0; i < h * w; ++i) {
    // Little blue, so both people stay; green moves person A.
    grey[i] = static_cast<uint8_t>(i * 7 % 40);
    const uint8_t pixel[3] = {static_cast<uint8_t>(i % 23), static_cast<uint8_t>(i * 5 % 97),
                              static_cast<uint8_t>(i * 3 % 61)};
    for (int c = 0; c < 3; ++c) {
      // The grey value is repeated in all three channels, so the one-channel frame must be
      // expanded in the same way to give equal detections.
      bgr[3 * i + c] = grey[i];
      colour[3 * i + c] = pixel[c];
      bgra[4 * i + c] = pixel[c];
    }
    // Alpha differs from pixel to pixel, so letting it leak into the colour channels would change
    // the tensor and could show up in the results.
    bgra[4 * i + 3] = static_cast<uint8_t>(255 - i % 256);
  }
  auto run = [&](const std::vector<uint8_t>& f, int c) {
    PoseFrameResult r;
    EXPECT_EQ(InferQuietly(detector, f, h, w, c, r, false), 0);
    return r;
  };
  // ASSERT_* needs a function that returns void and leaves only this lambda, not the test. The
  // check for an empty list matters because two empty results would otherwise compare as equal.
  auto same = [](const PoseFrameResult& a, const PoseFrameResult& b) {
    ASSERT_EQ(a.det.size(), b.det.size());
    ASSERT_FALSE(a.det.empty());
    for (size_t i = 0; i < a.det.size(); ++i) {
      EXPECT_EQ(a.det[i].x1, b.det[i].x1);
      EXPECT_EQ(a.det[i].x2, b.det[i].x2);
      EXPECT_EQ(a.det[i].score, b.det[i].score);
      for (size_t k = 0; k < 17; ++k) {
        EXPECT_EQ(a.kpt[i][k].x, b.kpt[i][k].x);
        EXPECT_EQ(a.kpt[i][k].score, b.kpt[i][k].score);
      }
    }
  };
  same(run(grey, 1), run(bgr, 3));
  same(run(bgra, 4), run(colour, 3));
}

TEST(Detector_EndToEnd, PostureOfTheUprightPerson) {
  Vostrel detector;
  ASSERT_TRUE(InitQuietly(detector, Fixture("letterbox.onnx")));
  PoseFrameResult r;
  // A 64 x 64 frame has scale 1 and no padding, so the fixture's network pixels are also frame
  // pixels and its distances can be checked directly.
  ASSERT_EQ(InferQuietly(detector, Uniform(64, 64, 0, 0, 0), 64, 64, 3, r, true), 0);
  EXPECT_EQ(r.det.size(), 1u);
  EXPECT_EQ(r.posture_code, -1);
  EXPECT_FALSE(r.side_face);
  // Nose 14 px and shoulders 30 px below the box top.
  EXPECT_NEAR(r.measurements.at("nose_2_shoulder_height_ratio"), 14.0f / 30.0f, 1e-5);
  EXPECT_NEAR(r.measurements.at("shoulder_angle_deg"), 0.0f, 1e-4);
}

// Frames of the moving fixture at 512 x 512 (eight frame pixels per network
// pixel): green moves person A right by 320 * g / 255 pixels, blue removes
// both people.
std::vector<int32_t> Track(Vostrel& d, uint8_t green, uint8_t blue = 0) {
  PoseFrameResult r;
  EXPECT_EQ(InferQuietly(d, Uniform(512, 512, blue, green, 0), 512, 512, 3, r, false), 0);
  return r.track_ids;
}

TEST(Detector_EndToEnd, TrackingFollowsPeopleAcrossFrames) {
  Vostrel detector;
  ASSERT_TRUE(InitQuietly(detector, Fixture("moving.onnx")));
  VostrelParams p;
  p.enable_tracking = true;
  detector.set_param(p);

  using Ids = std::vector<int32_t>;
  // Each step of 8 in green moves A by 8 * 320 / 255, about 10 pixels, far inside the gate, so
  // both identities hold. The cast makes the message print a number and not a character.
  for (uint8_t g : {0, 8, 16, 24}) EXPECT_EQ(Track(detector, g), (Ids{0, 1})) << int(g);
  // A jumps about 270 pixels: beyond the 250 pixel gate, so it starts a track
  // that reports -1 in its first frame and its own identity afterwards.
  EXPECT_EQ(Track(detector, 240), (Ids{-1, 1}));
  // A's earlier identity 0 is not reused although the person is the same; the new track takes the
  // next number, 2.
  EXPECT_EQ(Track(detector, 240), (Ids{2, 1}));

  // Thirty frames without anyone retire every track; people coming back get
  // new identities.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(Track(detector, 240, 255).empty());
  // Both people get their identities in this very frame, without the -1 that A's jump caused while
  // B's track was still alive. Numbering goes on from 2 and does not restart.
  EXPECT_EQ(Track(detector, 240), (Ids{3, 4}));

  // Switching tracking off leaves the tracker alone.
  p.enable_tracking = false;
  detector.set_param(p);
  // Green 0 and blue 0 still show both people, so an empty list means that no identities were
  // assigned, not that nobody was found.
  EXPECT_TRUE(Track(detector, 0).empty());

  // A new init starts counting from 0 again.
  ASSERT_TRUE(InitQuietly(detector, Fixture("moving.onnx")));
  // The parameters are handed over again after init, so the test does not depend on whether init
  // keeps them.
  p.enable_tracking = true;
  detector.set_param(p);
  EXPECT_EQ(Track(detector, 0), (Ids{0, 1}));
}

// The order is green, then blue, while Uniform() takes blue, green, red; RunSequence swaps them
// when it builds the frame.
struct Frame {
  uint8_t green, blue;
};

std::vector<PoseFrameResult> RunSequence(const std::vector<Frame>& frames) {
  std::vector<PoseFrameResult> results;
  Vostrel detector;
  // A failed init returns an empty list and raises no assertion on a worker thread. The caller's
  // size checks turn it into a failure.
  if (detector.init(Fixture("moving.onnx").c_str()) != 0) return results;
  VostrelParams p;
  p.enable_tracking = true;
  detector.set_param(p);
  for (const Frame& f : frames) {
    PoseFrameResult r;
    // The temporary frame lives until the end of this statement, so its data pointer is valid for
    // the whole call.
    detector.inference(Uniform(512, 512, f.blue, f.green, 0).data(), 512, 512, 3, r, true);
    results.push_back(std::move(r));
  }
  return results;
}

TEST(Detector_EndToEnd, InstancesOnSeveralThreadsMatchSequentialRuns) {
  std::vector<std::vector<Frame>> sequences;
  for (int t = 0; t < 4; ++t) {
    std::vector<Frame> seq;
    // Each sequence moves A at its own speed, and frames 4 and 9 are empty. For t = 3 green climbs
    // by 45 to 225 and then wraps to 20, a jump of about 257 pixels that exceeds the tracking
    // gate, so new identities are exercised too.
    for (int i = 0; i < 12; ++i)
      seq.push_back({static_cast<uint8_t>((i * (t + 2) * 9) % 250), static_cast<uint8_t>(i % 5 == 4 ? 255 : 0)});
    sequences.push_back(seq);
  }
  // One capture spans all the runs because the standard streams belong to the whole process;
  // captures inside RunSequence would have several threads redirecting them at once.
  CaptureOutput quiet;
  // parallel gets its full size up front, so each thread writes to its own element and the vector
  // never reallocates under them.
  std::vector<std::vector<PoseFrameResult>> sequential, parallel(sequences.size());
  for (const auto& seq : sequences) sequential.push_back(RunSequence(seq));
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while threads are starting; the containers
  // are captured by reference and stay alive until the joins.
  for (size_t t = 0; t < sequences.size(); ++t)
    threads.emplace_back([&, t] { parallel[t] = RunSequence(sequences[t]); });
  for (std::thread& th : threads) th.join();
  quiet.stop();

  for (size_t t = 0; t < sequences.size(); ++t) {
    ASSERT_EQ(sequential[t].size(), sequences[t].size());
    ASSERT_EQ(parallel[t].size(), sequences[t].size());
    for (size_t i = 0; i < sequences[t].size(); ++i) {
      // Scores and measurements are compared exactly, without a tolerance: both runs do the same
      // work, so a difference suggests state shared between instances.
      const PoseFrameResult& a = sequential[t][i];
      const PoseFrameResult& b = parallel[t][i];
      SCOPED_TRACE(testing::Message() << "thread " << t << " frame " << i);
      EXPECT_EQ(a.track_ids, b.track_ids);
      EXPECT_EQ(a.posture_code, b.posture_code);
      ASSERT_EQ(a.det.size(), b.det.size());
      for (size_t k = 0; k < a.det.size(); ++k) {
        EXPECT_EQ(a.det[k].x1, b.det[k].x1);
        EXPECT_EQ(a.det[k].score, b.det[k].score);
      }
      EXPECT_EQ(a.measurements, b.measurements);
    }
  }
}

}  // namespace

namespace {

// Runtime options on the real runtime: it judges keys and values, an option
// beats its environment variable, which beats the default.
TEST(Detector_EndToEnd, RuntimeOptionsReachTheRuntimeAndItsReport) {
  Vostrel detector;
  struct Refused {
    const char* key;
    const char* value;
  };
  for (const Refused& r : {Refused{"no_such_key", "1"}, Refused{"num_threads", "abc"}, Refused{"backend", "gpu"},
                           Refused{"num_threads", "0"}}) {
    CaptureOutput cap;
    EXPECT_EQ(detector.set_runtime_option(r.key, r.value), -1);
    cap.stop();
    EXPECT_EQ(cap.err(), std::string("invalid runtime option: ") + r.key + "=" + r.value + "\n");
  }
  ASSERT_EQ(detector.set_runtime_option("backend", "opencv"), 0);
  // The spaces around the number are accepted and dropped; the report below shows plain "2".
  ASSERT_EQ(detector.set_runtime_option("num_threads", " 2 "), 0);

  // The variables exist only around init and are removed before the assertion on loaded, so a
  // failed load cannot leave them set for later tests. num_threads has both an option (2) and a
  // variable (3), fuse_silu only a variable.
  setenv("MODELINFER_NUM_THREADS", "3", 1);
  setenv("MODELINFER_FUSE_SILU", "0", 1);
  const bool loaded = InitQuietly(detector, Fixture("letterbox.onnx"));
  unsetenv("MODELINFER_NUM_THREADS");
  unsetenv("MODELINFER_FUSE_SILU");
  ASSERT_TRUE(loaded);

  vostrel::RuntimeReport report;
  ASSERT_EQ(detector.get_runtime_report(report), 0);
  EXPECT_EQ(report.backend, "opencv");
  EXPECT_EQ(report.requested_backend, "opencv");
  EXPECT_FALSE(report.backend_version.empty());
  EXPECT_EQ(report.num_threads, 2);
  EXPECT_EQ(report.fallback_reason, "");
  // An absent key yields "missing", so the comparison fails with readable text.
  auto source_of = [&report](const std::string& key) {
    for (const vostrel::RuntimeSetting& s : report.settings)
      if (s.key == key) return s.source + ":" + s.value;
    return std::string("missing");
  };
  EXPECT_EQ(source_of("num_threads"), "option:2");
  EXPECT_EQ(source_of("fuse_silu"), "environment:0");
  // Only the source is checked, so the test does not pin the default value itself.
  EXPECT_EQ(source_of("max_file_bytes").rfind("default:", 0), 0u);

  // The instance still runs frames with these settings.
  PoseFrameResult r;
  EXPECT_EQ(InferQuietly(detector, Uniform(64, 64, 50, 60, 70), 64, 64, 3, r, false), 0);
}

}  // namespace
