/*
 * Sets up GStreamer for the test program, turns OpenCV pictures into padded video buffers, runs
 * pipelines from launch text and reads the attached results back into plain structs. MakeBuffer
 * writes one plane layout into both the caller's video info and the buffer's meta, and CapsOf
 * makes the matching caps text from that info. A Pipeline owns its elements and bus; RunToEnd and
 * Drain pop messages and pass them to Keep, which sorts the ones of interest into string lists.
 * PeopleOf and RoisOf read two different metas but share PersonOf, and bad fields are recorded as
 * test failures while reading goes on.
 */
#include "gst_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "plugin.h"
#include "support/semi_planar.h"

namespace gst_test {

namespace {

// GStreamer for the whole program, with the plugin registered from the
// objects linked in: no registry scan of the build tree, and under the
// sanitizers no second copy of their runtime.
class GstEnvironment : public testing::Environment {
 public:
  // gst_init reads these variables, so they have to be set before it, and the static registration
  // needs an initialised library, so it comes last.
  void SetUp() override {
    // The system's elements only, and a registry of the build's own: a
    // GST_PLUGIN_PATH that holds the built plugin would register it twice.
    g_unsetenv("GST_PLUGIN_PATH");
    g_unsetenv("GST_PLUGIN_PATH_1_0");
    // FALSE means a GST_REGISTRY already in the environment wins over the build's path.
    g_setenv("GST_REGISTRY", VOSTREL_GST_TEST_REGISTRY, FALSE);
#ifdef VOSTREL_GST_TEST_SYSTEM_PLUGINS
    // Emulated: the sysroot's elements, scanned in this process rather than
    // by a scanner program the emulator would have to find.
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", VOSTREL_GST_TEST_SYSTEM_PLUGINS, TRUE);
    g_setenv("GST_REGISTRY_FORK", "no", TRUE);
#endif
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(vostrel_gst::RegisterPluginStatically());
  }
  // GStreamer cannot be initialised again after gst_deinit, so this belongs to the global teardown
  // after the last test, not to a fixture.
  void TearDown() override { gst_deinit(); }
};

// Runs during static initialisation, since an environment must be added before RUN_ALL_TESTS;
// googletest owns and deletes the object.
const testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new GstEnvironment);

// An empty variable counts as unset; otherwise Model would build a path that starts at the root
// directory.
std::string FromEnvironment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The planes of `bgr` converted to `format`, each as rows of bytes.
std::vector<cv::Mat> Planes(const cv::Mat& bgr, GstVideoFormat format) {
  cv::Mat out;
  switch (format) {
    case GST_VIDEO_FORMAT_BGR: return {bgr.clone()};
    case GST_VIDEO_FORMAT_RGB: cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB); return {out};
    case GST_VIDEO_FORMAT_BGRx:
    // The added fourth byte is 255, which is opaque for BGRA and ignored for BGRx, so one
    // conversion serves both.
    case GST_VIDEO_FORMAT_BGRA: cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA); return {out};
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_RGBA: cv::cvtColor(bgr, out, cv::COLOR_BGR2RGBA); return {out};
    case GST_VIDEO_FORMAT_GRAY8: cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY); return {out};
    case GST_VIDEO_FORMAT_NV12:
    case GST_VIDEO_FORMAT_NV21: {
      // The Mats below are only views into this local vector, so they are cloned before it goes
      // out of scope.
      const std::vector<uint8_t> bytes = SemiPlanar(bgr, format == GST_VIDEO_FORMAT_NV21);
      // For 128 x 96 the Y plane is 12288 bytes, and the chroma plane after it is 48 rows of 64
      // two-byte pairs. Halving drops a remainder, so both sides should be even.
      const int h = bgr.rows, w = bgr.cols;
      return {cv::Mat(h, w, CV_8UC1, const_cast<uint8_t*>(bytes.data())).clone(),
              cv::Mat(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(bytes.data()) + h * w).clone()};
    }
    case GST_VIDEO_FORMAT_I420: {
      cv::Mat i420;
      cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
      // The conversion gives one continuous block with Y, U and V in turn: for 64 x 48, U starts
      // at byte 3072 and V at 3840.
      const int h = bgr.rows, w = bgr.cols;
      return {i420.rowRange(0, h).clone(), cv::Mat(h / 2, w / 2, CV_8UC1, i420.data + h * w).clone(),
              cv::Mat(h / 2, w / 2, CV_8UC1, i420.data + h * w + (h / 2) * (w / 2)).clone()};
    }
    // ADD_FAILURE marks the test as failed without leaving the function, so a value still has to
    // be returned.
    default: ADD_FAILURE() << "no test conversion to " << gst_video_format_to_string(format); return {};
  }
}

}  // namespace

std::string Model(const std::string& relative) {
  return FromEnvironment("VOSTREL_MODEL_DIR", "models") + "/" + relative;
}

std::string Sample(const std::string& name) {
#ifdef VOSTREL_TEST_SAMPLE_DIR
  return std::string(VOSTREL_TEST_SAMPLE_DIR) + "/" + name;
#else
  return "samples/" + name;  // a build without the samples: the callers skip
#endif
}

// The caller owns the returned buffer until a push into an appsrc takes it over. The default
// layout set in `info` is replaced plane by plane with the padded one.
GstBuffer* MakeBuffer(const cv::Mat& bgr, GstVideoFormat format, int padding, GstVideoInfo& info) {
  gst_video_info_set_format(&info, format, static_cast<guint>(bgr.cols), static_cast<guint>(bgr.rows));
  const std::vector<cv::Mat> planes = Planes(bgr, format);
  gsize offset[GST_VIDEO_MAX_PLANES] = {};
  gint stride[GST_VIDEO_MAX_PLANES] = {};
  gsize size = 0;
  for (size_t p = 0; p < planes.size(); ++p) {
    offset[p] = size;
    // NV12 at 128 x 96 with 12 bytes of padding has a stride of 140 in both planes; the chroma
    // starts at 140 * 96 + 16 = 13456 and the whole buffer takes 20192 bytes.
    stride[p] = static_cast<gint>(planes[p].cols * planes[p].elemSize()) + padding;
    size += static_cast<gsize>(stride[p]) * static_cast<gsize>(planes[p].rows) + 16;  // a gap between planes
    info.offset[p] = offset[p];
    info.stride[p] = stride[p];
  }
  info.size = size;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // Padding and gaps get a fixed non-zero byte, so an element that takes them for pixels shows it
  // in its result.
  std::memset(map.data, 0x5a, size);
  for (size_t p = 0; p < planes.size(); ++p) {
    const size_t row = planes[p].cols * planes[p].elemSize();
    for (int y = 0; y < planes[p].rows; ++y) std::memcpy(map.data + offset[p] + y * stride[p], planes[p].ptr(y), row);
  }
  gst_buffer_unmap(buffer, &map);
  // Caps carry no strides or offsets, so this meta is what tells an element where the padded rows
  // lie; without it the default layout would be assumed.
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, static_cast<guint>(bgr.cols),
                                 static_cast<guint>(bgr.rows), static_cast<guint>(planes.size()), offset, stride);
  return buffer;
}

std::string CapsOf(const GstVideoInfo& info, int framerate) {
  return std::string("video/x-raw,format=") + gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)) +
         ",width=" + std::to_string(GST_VIDEO_INFO_WIDTH(&info)) + ",height=" +
         std::to_string(GST_VIDEO_INFO_HEIGHT(&info)) + ",framerate=" + std::to_string(framerate) + "/1";
}

Pipeline::Pipeline(const std::string& launch) {
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(launch.c_str(), &error);
  // gst_parse_launch may set an error and still return a partly built pipeline, so that one is
  // dropped too and ok() turns false.
  if (error != nullptr) {
    ADD_FAILURE() << launch << ": " << error->message;
    g_error_free(error);
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    return;
  }
  bus_ = gst_element_get_bus(pipeline_);
}

Pipeline::~Pipeline() {
  if (pipeline_ == nullptr) return;
  // Elements must be in NULL before their last reference goes, and this also stops the streaming
  // threads.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  Drain();
  gst_object_unref(bus_);
  gst_object_unref(pipeline_);
}

// The pointer is borrowed and holds as long as the pipeline keeps the element; an unknown name
// gives null.
GstElement* Pipeline::element(const char* name) const {
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
  if (e != nullptr) gst_object_unref(e);  // the pipeline keeps it
  return e;
}

// ASYNC counts as success. Waiting for PLAYING here would hang an appsrc pipeline, because the
// tests push their first buffer only after this returns.
bool Pipeline::Play() { return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }

// A GstPipeline by default flushes its bus on the way to NULL, so messages a test needs must be
// collected before this call.
bool Pipeline::Stop() { return gst_element_set_state(pipeline_, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS; }

void Pipeline::Keep(GstMessage* message) {
  const gchar* source = GST_MESSAGE_SRC_NAME(message);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
      } else {
        gst_message_parse_warning(message, &error, &debug);
      }
      // Tests match the beginning of this text, so the source name and colon must stay in front.
      // The debug part may be null.
      std::string text = std::string(source != nullptr ? source : "?") + ": " + error->message + " | " +
                         (debug != nullptr ? debug : "");
      (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? errors : warnings).push_back(text);
      g_error_free(error);
      g_free(debug);
      break;
    }
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* s = gst_message_get_structure(message);
      if (s != nullptr && gst_structure_has_name(s, "vostrel-posture-event")) {
        // The serialised form names each field's type, as in code=(int)2, and tests compare it
        // character by character.
        gchar* text = gst_structure_to_string(s);
        events.push_back(text);
        g_free(text);
      }
      break;
    }
    default: break;
  }
}

bool Pipeline::RunToEnd(double timeout_s) {
  // The deadline covers the whole run, not each wait: with a limit of 30 s and a message after 12
  // s, the next pop waits 18 s at most.
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_s * 1e6);
  while (true) {
    const gint64 left = end - g_get_monotonic_time();
    if (left <= 0) return false;
    GstMessage* message = gst_bus_timed_pop(bus_, static_cast<GstClockTime>(left) * GST_USECOND);
    if (message == nullptr) return false;
    Keep(message);
    // The type is read before the unref, which may free the message.
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    gst_message_unref(message);
    if (type == GST_MESSAGE_EOS) return true;
    // The error is already in `errors` by now, which lets a caller tell it from a timeout.
    if (type == GST_MESSAGE_ERROR) return false;
  }
}

void Pipeline::Drain() {
  // gst_bus_pop returns null at once on an empty bus, so messages posted later are not waited for.
  while (GstMessage* message = gst_bus_pop(bus_)) {
    Keep(message);
    gst_message_unref(message);
  }
}

namespace {

MetaPerson PersonOf(const GstStructure* s) {
  // A field that cannot be read fails the test but keeps its default, such as -1 for the index.
  MetaPerson p;
  EXPECT_TRUE(gst_structure_has_name(s, "vostrel-person"));
  EXPECT_TRUE(gst_structure_get_int(s, "index", &p.index));
  EXPECT_TRUE(gst_structure_get_int(s, "roi-id", &p.roi_id));
  EXPECT_TRUE(gst_structure_get_int(s, "x", &p.x) && gst_structure_get_int(s, "y", &p.y) &&
              gst_structure_get_int(s, "w", &p.w) && gst_structure_get_int(s, "h", &p.h));
  EXPECT_TRUE(gst_structure_get(s, "score", G_TYPE_FLOAT, &p.score, nullptr));
  EXPECT_TRUE(gst_structure_get_int(s, "track-id", &p.track_id));
  const GValue* kpts = gst_structure_get_value(s, "keypoints");
  EXPECT_TRUE(kpts != nullptr && GST_VALUE_HOLDS_ARRAY(kpts));
  for (guint i = 0; kpts != nullptr && i < gst_value_array_get_size(kpts); ++i) {
    const GValue* triple = gst_value_array_get_value(kpts, i);
    EXPECT_EQ(gst_value_array_get_size(triple), 3u);
    p.keypoints.push_back({g_value_get_float(gst_value_array_get_value(triple, 0)),
                           g_value_get_float(gst_value_array_get_value(triple, 1)),
                           g_value_get_float(gst_value_array_get_value(triple, 2))});
  }
  return p;
}

}  // namespace

std::vector<MetaPerson> PeopleOf(GstBuffer* buffer) {
  std::vector<MetaPerson> people;
  const GstStructure* frame = FrameOf(buffer);
  EXPECT_NE(frame, nullptr);
  if (frame == nullptr) return people;
  const GValue* persons = gst_structure_get_value(frame, "persons");
  EXPECT_TRUE(persons != nullptr && GST_VALUE_HOLDS_ARRAY(persons));
  for (guint i = 0; persons != nullptr && i < gst_value_array_get_size(persons); ++i) {
    people.push_back(PersonOf(gst_value_get_structure(gst_value_array_get_value(persons, i))));
    EXPECT_EQ(people.back().index, static_cast<int>(i));
  }
  // Starting at -1 keeps a missing field from matching an empty list.
  int count = -1;
  EXPECT_TRUE(gst_structure_get_int(frame, "people", &count));
  EXPECT_EQ(count, static_cast<int>(people.size()));
  return people;
}

std::vector<MetaPerson> RoisOf(GstBuffer* buffer) {
  std::vector<MetaPerson> people;
  // The iterator keeps its place in `state`, which must start as null.
  gpointer state = nullptr;
  while (GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
    auto* roi = reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta);
    EXPECT_STREQ(g_quark_to_string(roi->roi_type), "person");
    const GstStructure* s = gst_video_region_of_interest_meta_get_param(roi, "vostrel-person");
    EXPECT_NE(s, nullptr) << "an ROI without its person";
    if (s == nullptr) continue;
    MetaPerson p = PersonOf(s);
    EXPECT_EQ(p.roi_id, roi->id);
    // The ROI's own rectangle replaces the one in its parameters, so callers compare what a reader
    // of the plain ROI would see.
    p.x = static_cast<int>(roi->x);
    p.y = static_cast<int>(roi->y);
    p.w = static_cast<int>(roi->w);
    p.h = static_cast<int>(roi->h);
    people.push_back(std::move(p));
  }
  std::sort(people.begin(), people.end(), [](const MetaPerson& a, const MetaPerson& b) { return a.index < b.index; });
  return people;
}

const GstStructure* FrameOf(GstBuffer* buffer) {
  // The structure belongs to the meta and lives no longer than it; callers must not free it.
  GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, "VostrelFrameMeta");
  return meta != nullptr ? gst_custom_meta_get_structure(meta) : nullptr;
}

GstSample* Pull(GstElement* appsink, double timeout_s) {
  // Seconds become nanoseconds here. Null also comes back at end of stream, and a sample returned
  // is the caller's to unref.
  return gst_app_sink_try_pull_sample(GST_APP_SINK(appsink), static_cast<GstClockTime>(timeout_s * GST_SECOND));
}

}  // namespace gst_test
