// How one frame's results travel on a buffer: the one place that names the
// metas and their fields, for the element that writes them (vostrelpose),
// the one that draws them (vostreloverlay) and docs/gstreamer.md.
//
// Per person, a GstVideoRegionOfInterestMeta of roi type "person": its
// rectangle the person's box (inclusive corners x1, y1 to x1 + w - 1,
// y1 + h - 1); its id the track id with tracking (-1 - index for a person
// the tracker gave none), else the person's index; one parameter structure
// "vostrel-person":
//   index (int)        the person's place in the frame's list
//   roi-id (int)       the ROI meta's id
//   x, y, w, h (int)   the box, in pixels of the analysed frame
//   score (float)      detection score 0..1
//   track-id (int)     -1 without one
//   keypoints (array)  one array of three floats (x, y, score) per keypoint,
//                      in pixels of the analysed frame; (0, 0, 0) is absent
// GStreamer 1.22 drops an ROI's parameters when an element converts or
// scales the frame (videoconvert, videoscale), and moves its rectangle.
//
// Per buffer, a custom meta "VostrelFrameMeta", kept as it is by every
// element, whose structure "vostrel-frame" holds the whole result:
//   analysed (boolean)  this buffer was analysed; false: the results are the
//                       last analysed buffer's (the element's interval)
//   status (int)        what Vostrel::inference returned
//   width, height (int) the analysed frame, in whose pixels every position is
//   time (double)       its running time in seconds (absent without one)
//   people (int)        persons
//   persons (array)     their "vostrel-person" structures, in order
//   tracking (boolean)
// and with posture classification:
//   posture (int), posture-name (string), side-face (boolean)
// and, when the analysed buffer had a running time, the posture timeline:
//   stable-posture (int; 0 while nothing is confirmed), stable-posture-name
//   (string), stable-since (double, running time in seconds),
//   stable-track-id (int, -1 none)
#ifndef VOSTREL_GST_RESULTS_META_H
#define VOSTREL_GST_RESULTS_META_H

#include <cstdint>
#include <limits>

#include <gst/gst.h>
#include <vostrel/vostrel.h>

namespace vostrel_gst {

inline constexpr const char* kFrameMetaName = "VostrelFrameMeta";
inline constexpr const char* kFrameStructureName = "vostrel-frame";
inline constexpr const char* kPersonStructureName = "vostrel-person";
inline constexpr const char* kRoiType = "person";

// Everything one analysis gives, as the metas carry it.
struct FrameResults {
  PoseFrameResult result;
  int status = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool analysed = true;
  bool tracking = false;
  bool posture = false;
  double time_s = std::numeric_limits<double>::quiet_NaN();  // running time; NaN: none
  bool timeline = false;  // the stable fields below are set
  int32_t stable_posture = 0;
  double stable_since_s = 0.0;
  int32_t stable_track_id = -1;
};

// Registers the frame meta; called once by the plugin.
void RegisterFrameMeta();

// requires: `buffer` writable.
void AttachResults(GstBuffer* buffer, const FrameResults& results);

// Reads what AttachResults put on `buffer`, for a frame of `width` x
// `height`: positions are scaled from the analysed frame's size (a scaler
// may sit between the elements). False without a frame meta: `results` then
// holds the persons of ROI metas that kept their parameters, unscaled.
bool ReadResults(GstBuffer* buffer, int32_t width, int32_t height, FrameResults& results);

}  // namespace vostrel_gst

#endif  // VOSTREL_GST_RESULTS_META_H
