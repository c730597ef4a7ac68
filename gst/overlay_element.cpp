/*
 * Draws people, skeletons and a posture banner into video buffers from the results that travel
 * with each buffer. The properties live in an OverlayState under its lock, and TransformIp copies
 * them once per buffer, so drawing runs without the lock and a property write never waits for it.
 * TransformIp then reads the buffer's results, maps the pixels, describes them with ViewOf and
 * hands everything to the library's drawing call. Nothing is remembered from one buffer to the
 * next except the properties.
 */
#include "overlay_element.h"

#include <mutex>

#include <gst/video/video.h>
#include <vostrel/draw.h>

#include "frame_view.h"
#include "pose_element.h"
#include "results_meta.h"

GST_DEBUG_CATEGORY_STATIC(vostrel_overlay_debug);
#define GST_CAT_DEFAULT vostrel_overlay_debug

namespace vostrel_gst {

// What the properties say; read by the streaming thread at each buffer.
struct OverlayState {
  // Guards both fields below; held only for a copy or a single property access.
  std::mutex lock;
  vostrel::DrawOptions options;
  // Kept apart from the options because it decides whether a posture is passed to the drawing call
  // at all. The default must match the TRUE given for the property in class_init.
  bool banner = true;
};

}  // namespace vostrel_gst

using vostrel_gst::OverlayState;

struct _VostrelOverlay {
  GstVideoFilter parent;
  // A pointer, because GObject allocates the instance as zeroed memory and runs no C++
  // constructors: a mutex placed here directly would never be constructed. Created in init,
  // deleted in Finalize.
  OverlayState* state;
};

// GObject's type boilerplate casts function pointers the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(VostrelOverlay, vostrel_overlay, GST_TYPE_VIDEO_FILTER)
#pragma GCC diagnostic pop

namespace {

// GObject reserves property id 0, so the real ids start after PROP_0.
enum Property { PROP_0, PROP_BOXES, PROP_LABELS, PROP_SKELETON, PROP_KEYPOINTS, PROP_BANNER, PROP_LINE_WIDTH,
                PROP_TEXT_SCALE };

OverlayState& StateOf(gpointer object) { return *VOSTREL_OVERLAY(object)->state; }

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
  OverlayState& st = StateOf(object);
  std::lock_guard<std::mutex> lock(st.lock);
  vostrel::DrawOptions& o = st.options;
  switch (id) {
    case PROP_BOXES: o.boxes = g_value_get_boolean(value); break;
    case PROP_LABELS: o.labels = g_value_get_boolean(value); break;
    case PROP_SKELETON: o.skeleton = g_value_get_boolean(value); break;
    case PROP_KEYPOINTS: o.keypoints = g_value_get_boolean(value); break;
    case PROP_BANNER: st.banner = g_value_get_boolean(value); break;
    case PROP_LINE_WIDTH: o.line_width = g_value_get_int(value); break;
    // Stored as a float while the property is a double, so 0.1 reads back as about 0.1000000015.
    case PROP_TEXT_SCALE: o.text_scale = static_cast<float>(g_value_get_double(value)); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
  OverlayState& st = StateOf(object);
  std::lock_guard<std::mutex> lock(st.lock);
  const vostrel::DrawOptions& o = st.options;
  switch (id) {
    case PROP_BOXES: g_value_set_boolean(value, o.boxes); break;
    case PROP_LABELS: g_value_set_boolean(value, o.labels); break;
    case PROP_SKELETON: g_value_set_boolean(value, o.skeleton); break;
    case PROP_KEYPOINTS: g_value_set_boolean(value, o.keypoints); break;
    case PROP_BANNER: g_value_set_boolean(value, st.banner); break;
    case PROP_LINE_WIDTH: g_value_set_int(value, o.line_width); break;
    case PROP_TEXT_SCALE: g_value_set_double(value, o.text_scale); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
  }
}

// In place, mapping the frame for writing only when there is something to
// draw: a write map copies memory that is shared (a tee upstream), which an
// empty frame need not pay for.
GstFlowReturn TransformIp(GstBaseTransform* trans, GstBuffer* buffer) {
  GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
  // This function replaces the base class's own transform_ip, so it has to make this check itself:
  // `in_info` below means nothing until caps are set.
  if (!filter->negotiated) return GST_FLOW_NOT_NEGOTIATED;
  OverlayState& st = StateOf(filter);
  vostrel::DrawOptions options;
  bool banner;
  {
    // One copy under the lock gives the whole buffer a consistent set of options, even if a
    // property changes during the drawing.
    std::lock_guard<std::mutex> lock(st.lock);
    options = st.options;
    banner = st.banner;
  }
  vostrel_gst::FrameResults f;
  vostrel_gst::ReadResults(buffer, GST_VIDEO_INFO_WIDTH(&filter->in_info), GST_VIDEO_INFO_HEIGHT(&filter->in_info), f);
  // A posture without any person still goes on, since the banner can show the status by itself.
  if (f.result.det.empty() && !f.posture) return GST_FLOW_OK;
  // Track ids have no property: they follow whether the results were made with tracking.
  options.track_ids = f.tracking;
  // The banner's text starts from the frame's own status; the timeline's stable posture and the
  // times are added to it from the same results.
  vostrel::DrawPosture posture = vostrel::draw_posture(f.status);
  posture.timeline = f.timeline;
  posture.stable_posture = f.stable_posture;
  posture.stable_since_s = f.stable_since_s;
  posture.now_s = f.time_s;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &filter->in_info, buffer, GST_MAP_READWRITE)) {
    GST_ELEMENT_ERROR(trans, STREAM, FAILED, ("Could not map a video buffer for writing"), (NULL));
    return GST_FLOW_ERROR;
  }
  vostrel::FrameView view;
  const bool described = vostrel_gst::ViewOf(frame, view);
  // A null posture means no banner, either because it is switched off or because the buffer
  // carries none.
  const int rc = described ? vostrel::draw_result(view, f.result, options, banner && f.posture ? &posture : nullptr)
                           : vostrel::kDrawOk;
  // Unmapped before any return below, so the unsupported format and the drawing error release the
  // frame too.
  gst_video_frame_unmap(&frame);
  if (!described) return GST_FLOW_NOT_NEGOTIATED;
  // A drawing that fails costs only the overlay: the buffer still flows on, with a warning in the
  // log.
  if (rc != vostrel::kDrawOk) GST_WARNING_OBJECT(filter, "not drawn: %s", vostrel::draw_status_text(rc));
  return GST_FLOW_OK;
}

void Finalize(GObject* object) {
  // The state goes first and the parent's finalize comes last, as GObject teardown runs from the
  // derived class to its base.
  delete VOSTREL_OVERLAY(object)->state;
  G_OBJECT_CLASS(vostrel_overlay_parent_class)->finalize(object);
}

}  // namespace

static void vostrel_overlay_class_init(VostrelOverlayClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  // Class init runs once, before the first instance exists, so the category is ready for every
  // message logged with it.
  GST_DEBUG_CATEGORY_INIT(vostrel_overlay_debug, "vostreloverlay", 0, "Vostrel results overlay element");

  object_class->set_property = SetProperty;
  object_class->get_property = GetProperty;
  object_class->finalize = Finalize;

  // Default-constructed like the options in OverlayState, so the defaults shown to applications
  // agree with what a new element does.
  const vostrel::DrawOptions defaults;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(object_class, PROP_BOXES,
                                  g_param_spec_boolean("boxes", "Boxes", "Draw each person's box", defaults.boxes, flags));
  g_object_class_install_property(
      object_class, PROP_LABELS,
      g_param_spec_boolean("labels", "Labels", "Draw a tag with the score and track id above each box", defaults.labels,
                           flags));
  g_object_class_install_property(
      object_class, PROP_SKELETON,
      g_param_spec_boolean("skeleton", "Skeleton", "Draw the limbs between present keypoints", defaults.skeleton, flags));
  g_object_class_install_property(
      object_class, PROP_KEYPOINTS,
      g_param_spec_boolean("keypoints", "Keypoints", "Draw a dot on each present keypoint", defaults.keypoints, flags));
  g_object_class_install_property(
      object_class, PROP_BANNER,
      g_param_spec_boolean("banner", "Banner",
                           "Draw the posture banner (the stable posture above the frame's verdict) when the buffer "
                           "carries a posture",
                           TRUE, flags));
  g_object_class_install_property(
      object_class, PROP_LINE_WIDTH,
      g_param_spec_int("line-width", "Line width", "Line width in pixels; 0: one per 320 pixels of the smaller side", 0,
                       1000, defaults.line_width, flags));
  g_object_class_install_property(
      object_class, PROP_TEXT_SCALE,
      g_param_spec_double("text-scale", "Text scale",
                          "Text size as a scale of the Hershey simplex font; 0: grows with the frame", 0.0, 100.0,
                          defaults.text_scale, flags));

  gst_element_class_set_static_metadata(
      element_class, "Vostrel results overlay", "Filter/Effect/Video",
      "Draws the people, skeletons and posture banner that vostrelpose attached to each buffer",
      "Vostrel developers <dev@vostrel.example.org>");
  // Both templates share these caps. Each template takes its own reference, so the one held here
  // is dropped afterwards.
  GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE(VOSTREL_GST_FORMATS));
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);
  GST_BASE_TRANSFORM_CLASS(klass)->transform_ip = TransformIp;
}

// Runs before any property can be set, so StateOf always finds a state.
static void vostrel_overlay_init(VostrelOverlay* self) { self->state = new OverlayState(); }
