// vostrelpose in pipelines: every accepted format gives the people of a
// direct library call, in metas; negotiation refuses other formats aloud; the
// posture fixture scripts exact bus messages; the interval, property changes
// between buffers, the debug category and model failures.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <vostrel/frame.h>
#include <vostrel/vostrel.h>

#include "gst_support.h"
#include "support/capture_output.h"

namespace {

using gst_test::MetaPerson;
using gst_test::Pipeline;

// The element fed by an appsrc "src", its buffers taken by `tail`.
std::string AppPipeline(const std::string& caps, const std::string& properties,
                        const std::string& tail = "appsink name=sink sync=false") {
  // Tests look elements up as src, pose and sink, and "pose" also begins the error and warning
  // texts they compare. With sync=false the sink hands buffers over without waiting for their
  // timestamps.
  return "appsrc name=src format=time caps=\"" + caps + "\" ! vostrelpose name=pose " + properties + " ! " + tail;
}

// Takes over the buffer, because gst_app_src_push_buffer does. Index 31 at 10 fps gets the
// timestamp 3.1 s. The ASSERT leaves only this helper, so the calling test runs on after a
// failure.
void Push(Pipeline& p, GstBuffer* buffer, int index, int fps = 10) {
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(index) * GST_SECOND / static_cast<GstClockTime>(fps);
  GST_BUFFER_DURATION(buffer) = GST_SECOND / static_cast<GstClockTime>(fps);
  ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(p.element("src")), buffer), GST_FLOW_OK);
}

// The next buffer out of the element, with its metas; empty on timeout.
struct Output {
  GstSample* sample = nullptr;
  // The destructor gives back the one reference that Pull returned. A copy of an Output would
  // release it twice, so tests fill `sample` in a local object.
  ~Output() {
    if (sample != nullptr) gst_sample_unref(sample);
  }
  // Borrowed from the sample and gone with it; tests assert that the sample is not null before
  // they ask for the buffer.
  GstBuffer* buffer() const { return gst_sample_get_buffer(sample); }
};

struct DirectResult {
  int rc = 0;
  PoseFrameResult result;
};

DirectResult Direct(const cv::Mat& bgr, const std::string& model) {
  Vostrel detector;
  // Set ahead of init, so that lines logged while the model loads also go to this callback, which
  // drops them.
  detector.set_log_callback([](vostrel::LogLevel, const char*, void*) {}, nullptr);
  DirectResult d;
  EXPECT_EQ(detector.init(model.c_str()), 0);
  // Only the pointer, the sides and the channel count are passed, no row step, so the picture's
  // rows must be continuous.
  d.rc = detector.inference(bgr.data, bgr.rows, bgr.cols, 3, d.result, false);
  return d;
}

struct FormatCase {
  GstVideoFormat format;
  int tolerance_px;  // of box corners against the BGR call
};

TEST(Gst_Pose, EveryAcceptedFormatGivesThePeopleOfADirectCall) {
  const cv::Mat picture = cv::imread(gst_test::Sample("basketball1.png"), cv::IMREAD_COLOR);
  // The float file: what is checked is how the element hands each format
  // over, and the int8 file's rounding turns NV12's halved chroma into score
  // changes above the tolerance on 64-bit Arm.
  const std::string model = gst_test::Model("default_float.onnx");
  // A missing picture or model skips the test instead of failing it; the stream is opened just to
  // see whether the file can be read.
  if (picture.empty() || !std::ifstream(model)) GTEST_SKIP() << "this build has no default model or no samples";
  const DirectResult reference = Direct(picture, model);
  ASSERT_EQ(reference.rc, 0);
  // With no person in the reference the loops below would check nothing and the test would pass
  // empty.
  ASSERT_FALSE(reference.result.det.empty());

  for (GstVideoFormat format : {GST_VIDEO_FORMAT_BGR, GST_VIDEO_FORMAT_BGRx, GST_VIDEO_FORMAT_BGRA,
                                GST_VIDEO_FORMAT_RGB, GST_VIDEO_FORMAT_RGBx, GST_VIDEO_FORMAT_RGBA,
                                GST_VIDEO_FORMAT_GRAY8, GST_VIDEO_FORMAT_NV12, GST_VIDEO_FORMAT_NV21}) {
    SCOPED_TRACE(gst_video_format_to_string(format));
    GstVideoInfo info;
    // The 24 bytes of padding make each format depend on the strides in the video meta, not just
    // on its pixel order.
    GstBuffer* buffer = gst_test::MakeBuffer(picture, format, 24, info);
    Pipeline p(AppPipeline(gst_test::CapsOf(info), "model=" + model));
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.Play());
    Push(p, buffer, 0);
    Output out;
    out.sample = gst_test::Pull(p.element("sink"));
    // The comma expression runs only when the assertion fails, since googletest builds the message
    // then; it collects the bus first so that the element's own error is shown.
    ASSERT_NE(out.sample, nullptr) << (p.Drain(), p.errors.empty() ? "" : p.errors[0]);

    const std::vector<MetaPerson> people = gst_test::PeopleOf(out.buffer());
    // Has to be an ASSERT, as the loop below indexes the reference by the position of each person.
    ASSERT_EQ(people.size(), reference.result.det.size());
    // The ROI metas say the same, straight from the element.
    const std::vector<MetaPerson> rois = gst_test::RoisOf(out.buffer());
    ASSERT_EQ(rois.size(), people.size());
    for (size_t i = 0; i < rois.size(); ++i) {
      EXPECT_EQ(rois[i].x, people[i].x);
      EXPECT_EQ(rois[i].w, people[i].w);
      EXPECT_EQ(rois[i].y, people[i].y);
      EXPECT_EQ(rois[i].h, people[i].h);
      EXPECT_EQ(rois[i].keypoints.size(), people[i].keypoints.size());
    }
    for (size_t i = 0; i < people.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "person " << i);
      const DetInf& d = reference.result.det[i];
      const MetaPerson& m = people[i];
      EXPECT_EQ(m.index, static_cast<int>(i));
      EXPECT_EQ(m.roi_id, static_cast<int>(i)) << "without tracking the id is the index";
      EXPECT_EQ(m.track_id, -1);
      EXPECT_NEAR(m.x, d.x1, 2);
      EXPECT_NEAR(m.y, d.y1, 2);
      // The metas give a width and the library gives the last column, both ends included: x1 = 10
      // and x2 = 19 make w = 10, hence the - 1.
      EXPECT_NEAR(m.x + m.w - 1, d.x2, 2);
      EXPECT_NEAR(m.y + m.h - 1, d.y2, 2);
      EXPECT_NEAR(m.score, d.score, 0.02f);
      // Guards the indexing of the reference keypoints in the next loop.
      ASSERT_EQ(m.keypoints.size(), reference.result.kpt[i].size());
      for (size_t k = 0; k < m.keypoints.size(); ++k) {
        const KptInf& a = reference.result.kpt[i][k];
        const KptInf& b = m.keypoints[k];
        if (a.score < 0.6f || b.score < 0.6f) continue;  // near the threshold either may be absent
        EXPECT_NEAR(b.x, a.x, 1.0f) << "keypoint " << k;
        EXPECT_NEAR(b.y, a.y, 1.0f) << "keypoint " << k;
      }
    }
    const GstStructure* frame = gst_test::FrameOf(out.buffer());
    ASSERT_NE(frame, nullptr);
    gboolean analysed = FALSE;
    // The status starts at 1 so that a field left out cannot pass for the expected 0.
    int status = 1, width = 0, height = 0;
    EXPECT_TRUE(gst_structure_get_boolean(frame, "analysed", &analysed) && analysed);
    EXPECT_TRUE(gst_structure_get_int(frame, "status", &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(gst_structure_get_int(frame, "width", &width) && gst_structure_get_int(frame, "height", &height));
    EXPECT_EQ(width, picture.cols);
    EXPECT_EQ(height, picture.rows);
    EXPECT_FALSE(gst_structure_has_field(frame, "posture")) << "posture classification is off";
  }
}

TEST(Gst_Pose, TheElementNeitherCopiesNorChangesThePixels) {
  const cv::Mat picture(64, 96, CV_8UC3, cv::Scalar(200, 200, 200));
  GstVideoInfo info;
  GstBuffer* buffer = gst_test::MakeBuffer(picture, GST_VIDEO_FORMAT_NV12, 8, info);
  // The bytes are read before the push, because afterwards the buffer no longer belongs to the
  // test.
  GstMapInfo before;
  ASSERT_TRUE(gst_buffer_map(buffer, &before, GST_MAP_READ));
  const std::vector<uint8_t> bytes(before.data, before.data + before.size);
  // Kept only to compare the address later; it is not read through once the buffer is unmapped.
  const guint8* memory = before.data;
  gst_buffer_unmap(buffer, &before);

  Pipeline p(AppPipeline(gst_test::CapsOf(info), "model=" + gst_test::Model("fixtures/pose_quantised.onnx")));
  ASSERT_TRUE(p.Play());
  Push(p, buffer, 0);
  Output out;
  out.sample = gst_test::Pull(p.element("sink"));
  ASSERT_NE(out.sample, nullptr);
  GstMapInfo after;
  ASSERT_TRUE(gst_buffer_map(out.buffer(), &after, GST_MAP_READ));
  EXPECT_EQ(after.data, memory) << "the same memory goes on";
  // The whole mapping is compared, row padding and the gaps between planes included, so a stray
  // write outside the picture shows too.
  EXPECT_TRUE(std::vector<uint8_t>(after.data, after.data + after.size) == bytes);
  gst_buffer_unmap(out.buffer(), &after);
  // Finding people shows that the element did analyse the buffer and did not merely pass it on.
  EXPECT_FALSE(gst_test::PeopleOf(out.buffer()).empty());
}

TEST(Gst_Pose, AVideotestsrcPipelineRunsToTheEnd) {
  // With interval=2 half of the 30 buffers are analysed and the others carry earlier results, so
  // both paths run with posture, tracking and the overlay switched on.
  Pipeline p("videotestsrc num-buffers=30 ! video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! "
             "vostrelpose model=" +
             gst_test::Model("fixtures/pose_quantised.onnx") +
             " posture=true tracking=true interval=2 ! vostreloverlay ! fakesink");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.Play());
  EXPECT_TRUE(p.RunToEnd());
  // errors[0] is evaluated only when the check fails, which is when the list has an entry.
  EXPECT_TRUE(p.errors.empty()) << p.errors[0];
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
}

TEST(Gst_Pose, I420IsRefusedAtNegotiationWithAClearMessage) {
  GstVideoInfo info;
  GstBuffer* buffer = gst_test::MakeBuffer(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90)), GST_VIDEO_FORMAT_I420, 0, info);
  Pipeline p(AppPipeline(gst_test::CapsOf(info), "model=" + gst_test::Model("fixtures/pose_quantised.onnx")));
  ASSERT_TRUE(p.Play());
  // The result is left unchecked because the push only queues the buffer; the refusal arrives
  // later as a bus message.
  gst_app_src_push_buffer(GST_APP_SRC(p.element("src")), buffer);
  // False can mean an error or ten seconds without one, so the next check on `errors` tells the
  // two apart.
  EXPECT_FALSE(p.RunToEnd(10.0));
  ASSERT_FALSE(p.errors.empty());
  // Keep appends the debug text to the message, so the phrase is found in either part.
  EXPECT_NE(p.errors[0].find("not-negotiated"), std::string::npos) << p.errors[0];
  ASSERT_EQ(p.warnings.size(), 1u) << "said once";
  const std::string& w = p.warnings[0];
  // rfind with position 0 returns 0 only if the text starts with this string, so whatever follows
  // it may vary.
  EXPECT_EQ(w.rfind("pose: vostrelpose cannot take video/x-raw format I420: it takes video/x-raw in system memory, "
                    "format { BGR, BGRx, BGRA, RGB, RGBx, RGBA, GRAY8, NV12, NV21 }; put videoconvert before it",
                    0),
            0u)
      << w;
}

// Resident memory of this process, in bytes.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The first two fields are the total and the resident size, both counted in pages; the first is
  // read only to get past it.
  statm >> pages >> resident;
  return resident * 4096;
}

TEST(Gst_Pose, FiftyStartsAndStopsDoNotGrow) {
  // One pipeline is restarted fifty times; going to NULL between runs makes the source produce its
  // two buffers again.
  Pipeline p("videotestsrc num-buffers=2 ! video/x-raw,format=BGR,width=160,height=120 ! vostrelpose model=" +
             gst_test::Model("fixtures/pose_quantised.onnx") + " posture=true tracking=true ! fakesink");
  ASSERT_TRUE(p.ok());
  long after_warm_up = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    ASSERT_TRUE(p.Play()) << "cycle " << cycle;
    ASSERT_TRUE(p.RunToEnd()) << "cycle " << cycle;
    ASSERT_TRUE(p.Stop());
    // Taken after ten cycles, so memory that is allocated once and then reused does not count as
    // growth. The 2 MiB allowed below spread over the remaining forty cycles come to about 52 KB
    // each.
    if (cycle == 9) after_warm_up = ResidentBytes();
  }
  EXPECT_TRUE(p.errors.empty()) << p.errors[0];
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTREL_GST_TEST_EMULATED)
  // AddressSanitizer keeps freed memory in quarantine (and LeakSanitizer
  // checks at exit what this would); an emulator's resident memory holds its
  // translated code, which grows with every model load.
  (void)after_warm_up;
#else
  // Forty cycles, each of which loads the model afresh: a leak of a model
  // load or of a buffer's metas would show as megabytes.
  EXPECT_LT(ResidentBytes() - after_warm_up, 2L << 20);
#endif
}

// Frames of posture.onnx, which reads a posture from a plain frame's colour
// (tests/tools/make_cli_fixtures.py: red none, magenta head down or lying,
// black nobody).
cv::Mat PostureFrame(char posture) {
  // Scalars are in BGR order, so (0, 0, 255) is red. A letter other than N or H gives black; the
  // script uses B for it.
  const cv::Scalar bgr = posture == 'N'   ? cv::Scalar(0, 0, 255)
                         : posture == 'H' ? cv::Scalar(255, 0, 255)
                                          : cv::Scalar(0, 0, 0);
  return cv::Mat(96, 128, CV_8UC3, bgr);
}

// Builds the text that gst_structure_to_string gives, so field order, types and spacing all
// matter. `rest` holds the fields after the code, without the closing semicolon.
std::string Event(const char* type, const char* posture, int code, const char* rest) {
  return std::string("vostrel-posture-event, event=(string)") + type + ", posture=(string)" + posture +
         ", code=(int)" + std::to_string(code) + ", " + rest + ";";
}

TEST(Gst_Pose, TheScriptedPostureGivesExactBusMessages) {
  // At 10 fps: none from 0 with a one-frame flicker at 2.5 s, head down from
  // 3.1 s to 6.5 s, nobody from 6.6 s to the end at 9.0 s: vostrel-pose's
  // event test, as element messages on the running time.
  const std::string script =
      std::string(25, 'N') + "H" + std::string(5, 'N') + std::string(35, 'H') + std::string(25, 'B');
  GstVideoInfo info;
  // The caps are needed before any buffer exists, so the info is filled from the format and size
  // alone; MakeBuffer fills it again for each frame.
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGR, 128, 96);
  Pipeline p(AppPipeline(gst_test::CapsOf(info),
                         "model=" + gst_test::Model("cli/posture.onnx") +
                             " posture=true tracking=true alert-after=head_down_or_lying=3",
                         "fakesink sync=false"));
  ASSERT_TRUE(p.Play());
  // All 91 frames are queued without waiting. Their timestamps, not the speed of the test, place
  // the events in time.
  for (size_t i = 0; i < script.size(); ++i) {
    GstBuffer* buffer = gst_test::MakeBuffer(PostureFrame(script[i]), GST_VIDEO_FORMAT_BGR, 0, info);
    Push(p, buffer, static_cast<int>(i));
  }
  // End of stream closes the episode still open and lets RunToEnd return true.
  ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(p.element("src"))), GST_FLOW_OK);
  ASSERT_TRUE(p.RunToEnd());
  // An episode ends at the last frame that showed it: "none" lasts to frame 30, 3.0 s, although
  // the next one starts at 3.1 s. The alert is due 3 s after that start, at 6.1 s, before the
  // episode ends at 6.5 s. The single H at 2.5 s leaves no event.
  const std::vector<std::string> expected = {
      Event("started", "none", -1, "start-ms=(double)0, track-id=(int)0"),
      Event("ended", "none", -1, "start-ms=(double)0, end-ms=(double)3000, duration-ms=(double)3000, track-id=(int)0"),
      Event("started", "head_down_or_lying", 2, "start-ms=(double)3100, track-id=(int)0"),
      Event("alert", "head_down_or_lying", 2, "start-ms=(double)3100, duration-ms=(double)3000, track-id=(int)0"),
      Event("ended", "head_down_or_lying", 2,
            "start-ms=(double)3100, end-ms=(double)6500, duration-ms=(double)3400, track-id=(int)0"),
      Event("started", "away", 5, "start-ms=(double)6600"),
      // The open episode ends with the stream.
      Event("ended", "away", 5, "start-ms=(double)6600, end-ms=(double)9000, duration-ms=(double)2400"),
  };
  // Comparing whole lists also catches an extra, missing or misplaced event.
  EXPECT_EQ(p.events, expected);
  EXPECT_TRUE(p.errors.empty()) << p.errors[0];
}

bool Analysed(GstBuffer* buffer) {
  gboolean analysed = FALSE;
  const GstStructure* frame = gst_test::FrameOf(buffer);
  EXPECT_NE(frame, nullptr);
  // gst_structure_get_boolean says only whether the field could be read, so its value is tested as
  // well. A missing meta fails the test and counts as not analysed.
  return frame != nullptr && gst_structure_get_boolean(frame, "analysed", &analysed) && analysed;
}

TEST(Gst_Pose, AnIntervalAnalysesEveryNthBufferAndEveryBufferCarriesResults) {
  // The person of person.onnx shows on white and not on black: the buffers
  // in between must carry the last analysed buffer's results, not their own.
  const std::string colours = "WBBWBBWB";
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGR, 128, 96);
  // With interval=3 the analysed buffers are 0, 3 and 6, exactly the white ones. Analysing a black
  // one, such as 1 or 7, would find nobody and break the count below.
  Pipeline p(AppPipeline(gst_test::CapsOf(info), "model=" + gst_test::Model("cli/person.onnx") + " interval=3"));
  ASSERT_TRUE(p.Play());
  // All buffers go in before the first is pulled; the appsink holds its samples in order until
  // they are taken.
  for (size_t i = 0; i < colours.size(); ++i) {
    const cv::Mat frame(96, 128, CV_8UC3, colours[i] == 'W' ? cv::Scalar::all(255) : cv::Scalar::all(0));
    Push(p, gst_test::MakeBuffer(frame, GST_VIDEO_FORMAT_BGR, 0, info), static_cast<int>(i));
  }
  for (size_t i = 0; i < colours.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "buffer " << i);
    Output out;
    out.sample = gst_test::Pull(p.element("sink"));
    ASSERT_NE(out.sample, nullptr);
    // The flag tells fresh results from carried ones, which the people alone cannot show.
    EXPECT_EQ(Analysed(out.buffer()), i % 3 == 0);
    EXPECT_EQ(gst_test::PeopleOf(out.buffer()).size(), 1u) << "a white buffer was analysed last";
  }
}

TEST(Gst_Pose, PropertiesChangedWhilePlayingApplyFromTheNextBuffer) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGR, 128, 96);
  Pipeline p(AppPipeline(gst_test::CapsOf(info), "model=" + gst_test::Model("cli/posture.onnx")));
  ASSERT_TRUE(p.Play());
  // Borrowed from the pipeline, so it can be used for the rest of the test without an unref.
  GstElement* pose = p.element("pose");
  // One change to the running element and what the next buffer must then show.
  struct Step {
    const char* label;
    void (*change)(GstElement*);
    bool posture, tracking;
    size_t people;
  };
  // The steps build on each other: the third sets only the threshold, so posture and tracking stay
  // on from the second. Reordering them would change the expected values.
  const Step steps[] = {
      {"defaults", [](GstElement*) {}, false, false, 1},
      {"posture and tracking on", [](GstElement* e) { g_object_set(e, "posture", TRUE, "tracking", TRUE, nullptr); },
       true, true, 1},
      {"a threshold above the person's score (0.9997)",
       [](GstElement* e) { g_object_set(e, "det-conf-thresh", 0.9999f, nullptr); },
       true, true, 0},
      {"all back", [](GstElement* e) {
         g_object_set(e, "posture", FALSE, "tracking", FALSE, "det-conf-thresh", 0.25f, nullptr);
       }, false, false, 1},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // The change comes before the push, and the output is pulled before the next step, so each
    // buffer is analysed under its own step's properties.
    step.change(pose);
    Push(p, gst_test::MakeBuffer(PostureFrame('N'), GST_VIDEO_FORMAT_BGR, 0, info), index++);
    Output out;
    out.sample = gst_test::Pull(p.element("sink"));
    ASSERT_NE(out.sample, nullptr);
    const GstStructure* frame = gst_test::FrameOf(out.buffer());
    ASSERT_NE(frame, nullptr);
    gboolean tracking = FALSE;
    ASSERT_TRUE(gst_structure_get_boolean(frame, "tracking", &tracking));
    EXPECT_EQ(tracking != FALSE, step.tracking);
    EXPECT_EQ(gst_structure_has_field(frame, "posture") != FALSE, step.posture);
    // Both posture fields follow the property even when nobody is found, as the third step expects
    // zero people with posture on.
    EXPECT_EQ(gst_structure_has_field(frame, "stable-posture") != FALSE, step.posture);
    EXPECT_EQ(gst_test::PeopleOf(out.buffer()).size(), step.people);
  }
}

TEST(Gst_Pose, LibraryLinesGoToTheDebugCategoryNotToStandardOutput) {
  struct Lines {
    std::vector<std::string> text;
  } lines;
  // A lambda without captures converts to the plain function pointer GStreamer wants, so the list
  // reaches it through the user pointer.
  const GstLogFunction collect = [](GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint,
                                    GObject*, GstDebugMessage* message, gpointer user) {
    if (std::string(gst_debug_category_get_name(category)) == "vostrel") {
      // The text is copied into a string, because the message is valid only during the callback.
      static_cast<Lines*>(user)->text.push_back(gst_debug_message_get(message));
    }
  };
  gst_debug_add_log_function(collect, &lines, nullptr);
  gst_debug_set_threshold_for_name("vostrel", GST_LEVEL_DEBUG);
  CaptureOutput capture;
  {
    // The inner scope destroys the pipeline, and with it the streaming threads, before the capture
    // stops and the lines are read.
    Pipeline p("videotestsrc num-buffers=3 ! video/x-raw,format=BGR,width=160,height=120 ! vostrelpose model=" +
               gst_test::Model("fixtures/pose_quantised.onnx") + " ! fakesink");
    ASSERT_TRUE(p.Play());
    EXPECT_TRUE(p.RunToEnd());
  }
  capture.stop();
  // The registered function points at the local `lines`, so it must be removed before the test
  // returns.
  gst_debug_remove_log_function(collect);
  // The threshold is global to the process; setting it back keeps later tests from logging this
  // category.
  gst_debug_set_threshold_for_name("vostrel", GST_LEVEL_NONE);
  EXPECT_EQ(capture.out(), "");
  // An ASSERT, because front() on an empty vector is undefined.
  ASSERT_FALSE(lines.text.empty());
  // One line per message, without the blank lines of the library's banner.
  EXPECT_EQ(lines.text.front(), "Vostrel SDK Version: v_2.4-people-pose");
  for (const std::string& line : lines.text) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(Gst_Pose, AModelThatCannotBeLoadedFailsTheStateChangeWithTheReason) {
  const std::string garbage = testing::TempDir() + "/vostrel_gst_garbage.onnx";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // element opens the file.
  std::ofstream(garbage) << "not a model";
  struct Case {
    std::string model;
    std::string message;  // the error's message begins so
  };
  const Case cases[] = {
      {"/no/such/model.onnx", "Could not find the pose model: no model file /no/such/model.onnx"},
      {garbage, "Could not load the pose model " + garbage + ": people pose init failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The model is not opened while the launch text is parsed; the failure is expected from Play.
    Pipeline p("videotestsrc num-buffers=3 ! video/x-raw,format=BGR ! vostrelpose name=pose model=" + c.model +
               " ! fakesink");
    EXPECT_FALSE(p.Play());
    // The error is on the bus by the time Play returns, so a single drain without waiting is
    // enough.
    p.Drain();
    ASSERT_EQ(p.errors.size(), 1u);
    // Matching only the beginning leaves the library's own reason after "init failed: " free to
    // vary.
    EXPECT_EQ(p.errors[0].rfind("pose: " + c.message, 0), 0u) << p.errors[0];
  }
}

}  // namespace
