// What the element tests share: GStreamer started once with the plugin
// registered from its own objects, pipelines that collect their bus
// messages, video buffers of a picture in any format with padded rows, and a
// reader of the metas as a downstream application would read them.
#ifndef VOSTREL_TESTS_GST_SUPPORT_H
#define VOSTREL_TESTS_GST_SUPPORT_H

#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <opencv2/core.hpp>
#include <vostrel/vostrel.h>

namespace gst_test {

// A model of the build tree's model folder (VOSTREL_MODEL_DIR).
std::string Model(const std::string& relative);
// A picture of the sample folder.
std::string Sample(const std::string& name);

// A buffer holding `bgr` in `format`, every row padded by `padding` bytes
// and the planes placed by a GstVideoMeta; `info` gets its video info.
GstBuffer* MakeBuffer(const cv::Mat& bgr, GstVideoFormat format, int padding, GstVideoInfo& info);
// The caps of such buffers.
std::string CapsOf(const GstVideoInfo& info, int framerate = 10);

// A launched pipeline; every bus message is kept.
class Pipeline {
 public:
  explicit Pipeline(const std::string& launch);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  bool ok() const { return pipeline_ != nullptr; }
  GstElement* element(const char* name) const;  // a new reference is not taken
  // To PLAYING (an appsrc pipeline gets there once it has a buffer); false
  // when the state change failed.
  bool Play();
  // To NULL; false when that failed.
  bool Stop();
  // Collects messages until EOS, an error or `timeout_s`; true on EOS.
  bool RunToEnd(double timeout_s = 30.0);
  // Collects what is on the bus now.
  void Drain();

  std::vector<std::string> errors;    // "<source>: <message> | <debug>"
  std::vector<std::string> warnings;  // the same
  std::vector<std::string> events;    // vostrel-posture-event structures as text, in order

 private:
  void Keep(GstMessage* message);
  GstElement* pipeline_ = nullptr;
  GstBus* bus_ = nullptr;
};

// One person as the metas describe it.
struct MetaPerson {
  int index = -1;
  int roi_id = 0;
  int x = 0, y = 0, w = 0, h = 0;
  float score = 0.0f;
  int track_id = -1;
  std::vector<KptInf> keypoints;
};

// The people of a buffer's VostrelFrameMeta, in order.
std::vector<MetaPerson> PeopleOf(GstBuffer* buffer);
// The people of its ROI metas, in index order, each rectangle from the ROI
// and the rest from its parameters.
std::vector<MetaPerson> RoisOf(GstBuffer* buffer);
// The buffer's VostrelFrameMeta structure, or null.
const GstStructure* FrameOf(GstBuffer* buffer);

// Pulls one sample from an appsink; null after `timeout_s`.
GstSample* Pull(GstElement* appsink, double timeout_s = 30.0);

}  // namespace gst_test

#endif  // VOSTREL_TESTS_GST_SUPPORT_H
