/*
 * Turns one frame's results into buffer metas and back. AttachResults writes each person twice, as
 * a parameter of an ROI meta and in the frame meta's list. ReadResults prefers the frame meta,
 * scaling positions to the size it is given, and falls back to the ROI parameters. PersonStructure
 * builds the person structure that AddPerson takes apart again. RegisterFrameMeta has to run
 * before the frame meta is added or looked up.
 */
#include "results_meta.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <gst/video/video.h>
#include <vostrel/posture_timeline.h>

namespace vostrel_gst {

namespace {

// Every position in the structure is in the analysed frame's pixels, with
// that frame's size beside them, so it stays true whatever a later element
// does to the picture: it is copied as it is.
gboolean CopyFrameMeta(GstBuffer* transbuf, GstCustomMeta* meta, GstBuffer*, GQuark, gpointer, gpointer) {
  GstCustomMeta* copy = gst_buffer_add_custom_meta(transbuf, kFrameMetaName);
  if (copy == nullptr) return FALSE;
  GstStructure* to = gst_custom_meta_get_structure(copy);
  const GstStructure* from = gst_custom_meta_get_structure(meta);
  // Copying the fields does not carry over the structure's name, so it is set separately.
  gst_structure_set_name(to, gst_structure_get_name(from));
  gst_structure_foreach(
      from,
      [](GQuark field, const GValue* value, gpointer target) -> gboolean {
        gst_structure_id_set_value(static_cast<GstStructure*>(target), field, value);
        return TRUE;
      },
      to);
  return TRUE;
}

void AppendFloat(GValue* array, float value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_FLOAT);
  g_value_set_float(&v, value);
  // The array takes over the contents of `v`, which must therefore not be unset here.
  gst_value_array_append_and_take_value(array, &v);
}

struct Box {
  guint x = 0, y = 0, w = 0, h = 0;
};

// Corners are clamped into the frame by the library; a rectangle of unsigned
// pixels cannot hold anything else.
Box BoxOf(const DetInf& d) {
  Box b;
  b.x = static_cast<guint>(std::max(0, d.x1));
  b.y = static_cast<guint>(std::max(0, d.y1));
  // Corners are inclusive: x1 = 10 and x2 = 19 give a width of 10. The 64-bit sum keeps extreme
  // corners from overflowing, and reversed corners give 0.
  b.w = static_cast<guint>(std::max<int64_t>(0, int64_t{d.x2} - d.x1 + 1));
  b.h = static_cast<guint>(std::max<int64_t>(0, int64_t{d.y2} - d.y1 + 1));
  return b;
}

GstStructure* PersonStructure(size_t index, int roi_id, const Box& box, float score, int32_t track_id,
                              const std::vector<KptInf>* kpts) {
  GValue keypoints = G_VALUE_INIT;
  g_value_init(&keypoints, GST_TYPE_ARRAY);
  if (kpts != nullptr) {
    for (const KptInf& k : *kpts) {
      GValue triple = G_VALUE_INIT;
      g_value_init(&triple, GST_TYPE_ARRAY);
      AppendFloat(&triple, k.x);
      AppendFloat(&triple, k.y);
      AppendFloat(&triple, k.score);
      gst_value_array_append_and_take_value(&keypoints, &triple);
    }
  }
  GstStructure* s = gst_structure_new(kPersonStructureName, "index", G_TYPE_INT, static_cast<int>(index), "roi-id",
                                      G_TYPE_INT, roi_id, "x", G_TYPE_INT, static_cast<int>(box.x), "y", G_TYPE_INT,
                                      static_cast<int>(box.y), "w", G_TYPE_INT, static_cast<int>(box.w), "h",
                                      G_TYPE_INT, static_cast<int>(box.h), "score", G_TYPE_FLOAT, score, "track-id",
                                      G_TYPE_INT, track_id, nullptr);
  gst_structure_take_value(s, "keypoints", &keypoints);
  return s;
}

// With tracking, a person without a track id gets a negative id that cannot equal a track id:
// index 0 gives -1, index 2 gives -3.
int RoiId(size_t index, int32_t track_id, bool tracking) {
  if (!tracking) return static_cast<int>(index);
  return track_id >= 0 ? track_id : -1 - static_cast<int>(index);
}

// Leaves `out` alone when the field is missing or of another type, so callers set their default
// beforehand.
bool GetInt(const GstStructure* s, const char* field, int32_t& out) {
  int v = 0;
  if (!gst_structure_get_int(s, field, &v)) return false;
  out = v;
  return true;
}

bool GetBool(const GstStructure* s, const char* field, bool& out) {
  gboolean v = FALSE;
  if (!gst_structure_get_boolean(s, field, &v)) return false;
  out = v != FALSE;
  return true;
}

// Anything but a float reads as 0; in the score's place, that makes the keypoint an absent one.
float FloatAt(const GValue* array, guint i) {
  const GValue* v = gst_value_array_get_value(array, i);
  return v != nullptr && G_VALUE_HOLDS_FLOAT(v) ? g_value_get_float(v) : 0.0f;
}

// The clamp comes before rounding so that a large product still fits an int32_t. Halves round away
// from zero: 101 at scale 0.5 is 50.5 and becomes 51.
int32_t Scaled(int32_t v, float scale) {
  return static_cast<int32_t>(std::lround(std::clamp(static_cast<float>(v) * scale, -2e9f, 2e9f)));
}

// One person of a "vostrel-person" structure into `r`, positions scaled.
void AddPerson(const GstStructure* person, float scale_x, float scale_y, PoseFrameResult& r) {
  int32_t x = 0, y = 0, w = 1, h = 1, track = -1;
  float score = 0.0f;
  GetInt(person, "x", x);
  GetInt(person, "y", y);
  GetInt(person, "w", w);
  GetInt(person, "h", h);
  GetInt(person, "track-id", track);
  gst_structure_get(person, "score", G_TYPE_FLOAT, &score, nullptr);
  // Goes back from size to inclusive corner before scaling: x = 10, w = 10 gives x2 = 19, and at
  // scale 2 the box runs from 20 to 38. A size below 1 counts as 1.
  const int64_t x2 = int64_t{x} + std::max(w, 1) - 1, y2 = int64_t{y} + std::max(h, 1) - 1;
  r.det.push_back({Scaled(x, scale_x), Scaled(y, scale_y),
                   Scaled(static_cast<int32_t>(std::min<int64_t>(x2, G_MAXINT32)), scale_x),
                   Scaled(static_cast<int32_t>(std::min<int64_t>(y2, G_MAXINT32)), scale_y), score});
  std::vector<KptInf> kpts;
  const GValue* array = gst_structure_get_value(person, "keypoints");
  if (array != nullptr && GST_VALUE_HOLDS_ARRAY(array)) {
    const guint n = gst_value_array_get_size(array);
    kpts.reserve(n);
    for (guint i = 0; i < n; ++i) {
      const GValue* triple = gst_value_array_get_value(array, i);
      KptInf k{0.0f, 0.0f, 0.0f};
      // A malformed triple keeps its place as an absent keypoint, so that the keypoints after it
      // do not shift to another index.
      if (GST_VALUE_HOLDS_ARRAY(triple) && gst_value_array_get_size(triple) == 3) {
        k = {FloatAt(triple, 0), FloatAt(triple, 1), FloatAt(triple, 2)};
      }
      // Absent keypoints stay (0, 0, 0) at any scale.
      kpts.push_back(k.score > 0.0f ? KptInf{k.x * scale_x, k.y * scale_y, k.score} : k);
    }
  }
  // Each call adds one entry to det, kpt and track_ids, even without keypoints or a track id, so
  // an index means the same person in all three.
  r.kpt.push_back(std::move(kpts));
  r.track_ids.push_back(track);
}

}  // namespace

void RegisterFrameMeta() {
  // An empty tag list declares that the contents do not depend on the frame's size, colours or
  // other properties that an element may change.
  static const gchar* tags[] = {nullptr};
  gst_meta_register_custom(kFrameMetaName, tags, CopyFrameMeta, nullptr, nullptr);
}

void AttachResults(GstBuffer* buffer, const FrameResults& f) {
  const PoseFrameResult& r = f.result;
  // Ids count only if there is one per detection; otherwise everyone gets track id -1 and, with
  // tracking on, an ROI id made from the index.
  const bool ids = f.tracking && r.track_ids.size() == r.det.size();
  GValue persons = G_VALUE_INIT;
  g_value_init(&persons, GST_TYPE_ARRAY);
  for (size_t i = 0; i < r.det.size(); ++i) {
    const int32_t track = ids ? r.track_ids[i] : -1;
    const Box box = BoxOf(r.det[i]);
    GstVideoRegionOfInterestMeta* roi =
        gst_buffer_add_video_region_of_interest_meta(buffer, kRoiType, box.x, box.y, box.w, box.h);
    roi->id = RoiId(i, track, f.tracking);
    GstStructure* person =
        PersonStructure(i, roi->id, box, r.det[i].score, track, i < r.kpt.size() ? &r.kpt[i] : nullptr);
    GValue held = G_VALUE_INIT;
    g_value_init(&held, GST_TYPE_STRUCTURE);
    // Puts a copy in the list. This has to come before add_param, which takes ownership of
    // `person`.
    gst_value_set_structure(&held, person);
    gst_value_array_append_and_take_value(&persons, &held);
    gst_video_region_of_interest_meta_add_param(roi, person);
  }

  GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, kFrameMetaName);
  GstStructure* s = gst_custom_meta_get_structure(meta);
  gst_structure_set_name(s, kFrameStructureName);
  gst_structure_set(s, "analysed", G_TYPE_BOOLEAN, f.analysed, "status", G_TYPE_INT, f.status, "width", G_TYPE_INT,
                    f.width, "height", G_TYPE_INT, f.height, "people", G_TYPE_INT, static_cast<int>(r.det.size()),
                    "tracking", G_TYPE_BOOLEAN, f.tracking, nullptr);
  gst_structure_take_value(s, "persons", &persons);
  // A missing field stands for no running time: ReadResults then keeps its NaN default.
  if (std::isfinite(f.time_s)) gst_structure_set(s, "time", G_TYPE_DOUBLE, f.time_s, nullptr);
  if (f.posture) {
    gst_structure_set(s, "posture", G_TYPE_INT, r.posture_code, "posture-name", G_TYPE_STRING,
                      vostrel::posture_name(r.posture_code), "side-face", G_TYPE_BOOLEAN, r.side_face, nullptr);
  }
  // ReadResults takes the presence of "stable-posture" as its timeline flag, so these fields are
  // left out altogether when there is no timeline.
  if (f.posture && f.timeline) {
    gst_structure_set(s, "stable-posture", G_TYPE_INT, f.stable_posture, "stable-posture-name", G_TYPE_STRING,
                      vostrel::posture_name(f.stable_posture), "stable-since", G_TYPE_DOUBLE, f.stable_since_s,
                      "stable-track-id", G_TYPE_INT, f.stable_track_id, nullptr);
  }
}

bool ReadResults(GstBuffer* buffer, int32_t width, int32_t height, FrameResults& f) {
  f = FrameResults{};
  f.width = width;
  f.height = height;
  GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, kFrameMetaName);
  const GstStructure* s = meta != nullptr ? gst_custom_meta_get_structure(meta) : nullptr;
  if (s == nullptr) {
    // Only ROI metas, from an element that keeps their parameters.
    std::vector<std::pair<int32_t, const GstStructure*>> people;
    // The structures gathered here still belong to the buffer's metas; AddPerson copies the values
    // out of them.
    gpointer state = nullptr;
    while (GstMeta* m = gst_buffer_iterate_meta_filtered(buffer, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
      const GstStructure* person = gst_video_region_of_interest_meta_get_param(
          reinterpret_cast<GstVideoRegionOfInterestMeta*>(m), kPersonStructureName);
      int32_t index = 0;
      if (person != nullptr && GetInt(person, "index", index)) people.emplace_back(index, person);
    }
    // Restores the order of the analysed frame's list, whatever order the metas are met in; equal
    // indexes keep the order met.
    std::stable_sort(people.begin(), people.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [index, person] : people) AddPerson(person, 1.0f, 1.0f, f.result);
    // AddPerson added an id per person, but without the frame meta nothing says whether tracking
    // was on.
    f.result.track_ids.clear();
    f.result.has_person = !f.result.kpt.empty();
    return false;
  }

  float scale_x = 1.0f, scale_y = 1.0f;
  int32_t analysed_w = 0, analysed_h = 0;
  // A missing or non-positive size leaves the scale at 1 and avoids dividing by zero. Analysed at
  // width 1280 and read for 640, x = 100 becomes 50.
  if (GetInt(s, "width", analysed_w) && GetInt(s, "height", analysed_h) && analysed_w > 0 && analysed_h > 0) {
    scale_x = static_cast<float>(width) / static_cast<float>(analysed_w);
    scale_y = static_cast<float>(height) / static_cast<float>(analysed_h);
  }
  GetBool(s, "analysed", f.analysed);
  GetInt(s, "status", f.status);
  GetBool(s, "tracking", f.tracking);
  gst_structure_get_double(s, "time", &f.time_s);
  // The field's presence sets the flag, as it does for the timeline below; the other getters keep
  // the defaults when a field is missing.
  f.posture = GetInt(s, "posture", f.result.posture_code);
  GetBool(s, "side-face", f.result.side_face);
  f.timeline = GetInt(s, "stable-posture", f.stable_posture);
  gst_structure_get_double(s, "stable-since", &f.stable_since_s);
  GetInt(s, "stable-track-id", f.stable_track_id);
  const GValue* persons = gst_structure_get_value(s, "persons");
  if (persons != nullptr && GST_VALUE_HOLDS_ARRAY(persons)) {
    for (guint i = 0; i < gst_value_array_get_size(persons); ++i) {
      const GValue* v = gst_value_array_get_value(persons, i);
      if (GST_VALUE_HOLDS_STRUCTURE(v)) AddPerson(gst_value_get_structure(v), scale_x, scale_y, f.result);
    }
  }
  // Leaves no ids at all without tracking, where AddPerson has stored one for each person.
  if (!f.tracking) f.result.track_ids.clear();
  f.result.has_person = !f.result.kpt.empty();
  return true;
}

}  // namespace vostrel_gst
