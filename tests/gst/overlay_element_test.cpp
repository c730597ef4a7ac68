// vostreloverlay draws what vostrelpose attached, where the people are, in
// every format, through a scaler between the two, and nothing without metas.
#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "gst_support.h"

namespace {

using gst_test::MetaPerson;
using gst_test::Pipeline;

// person.onnx shows its person on a white frame of 128 x 96.
const cv::Mat kWhite(96, 128, CV_8UC3, cv::Scalar::all(255));

// The frame `launch_middle` gives for one white buffer in `format`, as BGR,
// with the people its metas name.
struct Drawn {
  cv::Mat bgr;
  std::vector<MetaPerson> people;
};

Drawn RunOne(GstVideoFormat format, const std::string& middle) {
  Drawn d;
  GstVideoInfo in;
  GstBuffer* buffer = gst_test::MakeBuffer(kWhite, format, 12, in);
  Pipeline p("appsrc name=src format=time caps=\"" + gst_test::CapsOf(in) + "\" ! " + middle +
             " ! videoconvert ! video/x-raw,format=BGR ! appsink name=sink sync=false");
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return d;
  EXPECT_TRUE(p.Play());
  GST_BUFFER_PTS(buffer) = 0;
  EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(p.element("src")), buffer), GST_FLOW_OK);
  GstSample* sample = gst_test::Pull(p.element("sink"));
  EXPECT_NE(sample, nullptr);
  if (sample == nullptr) return d;
  GstVideoInfo out;
  EXPECT_TRUE(gst_video_info_from_caps(&out, gst_sample_get_caps(sample)));
  GstVideoFrame frame;
  EXPECT_TRUE(gst_video_frame_map(&frame, &out, gst_sample_get_buffer(sample), GST_MAP_READ));
  d.bgr = cv::Mat(GST_VIDEO_INFO_HEIGHT(&out), GST_VIDEO_INFO_WIDTH(&out), CV_8UC3,
                  GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)))
              .clone();
  gst_video_frame_unmap(&frame);
  GstBuffer* out_buffer = gst_sample_get_buffer(sample);
  if (gst_test::FrameOf(out_buffer) != nullptr) d.people = gst_test::PeopleOf(out_buffer);
  gst_sample_unref(sample);
  return d;
}

std::string Pose(const std::string& extra = "") {
  return "vostrelpose model=" + gst_test::Model("cli/person.onnx") + " " + extra;
}

// Pixels in `area` of `image` that are clearly not white.
int Marked(const cv::Mat& image, const cv::Rect& area) {
  int n = 0;
  const cv::Rect inside = area & cv::Rect(0, 0, image.cols, image.rows);
  for (int y = inside.y; y < inside.y + inside.height; ++y)
    for (int x = inside.x; x < inside.x + inside.width; ++x) {
      const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
      if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++n;
    }
  return n;
}

TEST(Gst_Overlay, DrawsWhereThePeopleAreInEveryFormat) {
  for (GstVideoFormat format : {GST_VIDEO_FORMAT_BGR, GST_VIDEO_FORMAT_RGBx, GST_VIDEO_FORMAT_GRAY8,
                                GST_VIDEO_FORMAT_NV12, GST_VIDEO_FORMAT_NV21}) {
    SCOPED_TRACE(gst_video_format_to_string(format));
    const Drawn plain = RunOne(format, Pose());
    ASSERT_EQ(plain.people.size(), 1u);
    EXPECT_EQ(Marked(plain.bgr, cv::Rect(0, 0, 128, 96)), 0) << "vostrelpose alone leaves the pixels";

    const Drawn drawn = RunOne(format, Pose() + " ! vostreloverlay");
    ASSERT_EQ(drawn.people.size(), 1u);
    const MetaPerson& m = drawn.people[0];
    const int x2 = m.x + m.w - 1, y2 = m.y + m.h - 1;
    // Both vertical edges, halfway down, and nothing far right of the box.
    const int mid = m.y + m.h / 2;
    EXPECT_GT(Marked(drawn.bgr, cv::Rect(m.x - 1, mid - 2, 3, 5)), 0);
    EXPECT_GT(Marked(drawn.bgr, cv::Rect(x2 - 1, mid - 2, 3, 5)), 0);
    EXPECT_EQ(Marked(drawn.bgr, cv::Rect(x2 + 6, y2 / 2, 128, 96)), 0);
  }
}

TEST(Gst_Overlay, FollowsAScalerBetweenTheElements) {
  const Drawn large =
      RunOne(GST_VIDEO_FORMAT_BGR, Pose() + " ! videoscale ! video/x-raw,width=256,height=192 ! vostreloverlay");
  ASSERT_EQ(large.bgr.size(), cv::Size(256, 192));
  // The frame meta keeps the analysed frame's pixels; the overlay scales
  // them: the box's left edge and a keypoint's dot at twice their places.
  ASSERT_EQ(large.people.size(), 1u);
  const MetaPerson& m = large.people[0];
  EXPECT_GT(Marked(large.bgr, cv::Rect(2 * m.x - 1, 2 * (m.y + m.h / 2) - 2, 3, 5)), 0);
  EXPECT_EQ(Marked(large.bgr, cv::Rect(m.x - 3, m.y + m.h / 2 - 2, 5, 5)), 0) << "not at the unscaled place";
  ASSERT_FALSE(m.keypoints.empty());
  const KptInf& k = m.keypoints[0];
  ASSERT_GT(k.score, 0.0f);
  EXPECT_GT(Marked(large.bgr, cv::Rect(static_cast<int>(2 * k.x) - 1, static_cast<int>(2 * k.y) - 1, 3, 3)), 0);
}

TEST(Gst_Overlay, TheBannerFollowsThePostureAndItsProperty) {
  const cv::Rect banner(0, 0, 40, 8);
  EXPECT_EQ(Marked(RunOne(GST_VIDEO_FORMAT_BGR, Pose() + " ! vostreloverlay labels=false").bgr, banner), 0)
      << "without posture, no banner";
  EXPECT_GT(Marked(RunOne(GST_VIDEO_FORMAT_BGR, Pose("posture=true") + " ! vostreloverlay labels=false").bgr, banner),
            0);
  EXPECT_EQ(
      Marked(RunOne(GST_VIDEO_FORMAT_BGR, Pose("posture=true") + " ! vostreloverlay labels=false banner=false").bgr,
             banner),
      0);
}

TEST(Gst_Overlay, ABufferWithoutResultsPassesUntouched) {
  const Drawn d = RunOne(GST_VIDEO_FORMAT_NV12, "vostreloverlay");
  EXPECT_TRUE(d.people.empty()) << "no frame meta";
  EXPECT_EQ(Marked(d.bgr, cv::Rect(0, 0, 128, 96)), 0);
}

}  // namespace
