// The binary contract of libvostrel.so.2 with the hosts built against any
// earlier header of it: every public record keeps its fields, their order,
// types and defaults; every enumeration and constant its values; every call
// its signature. A host allocates the records it passes at the size its
// header gave them, so a field added to one makes the library write past
// the host's object. New information goes into new records and calls.
//
// `frozen` holds the records as hosts have them. It never changes within the
// SONAME: a record or call the library gains is added here as it first
// ships, and a field of an existing record is never added, moved or retyped.
// The layout checks are compile-time (the test does not build when a record
// differs); the defaults, which a host's own code fills in, are compared
// when it runs.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vostrel/draw.h>
#include <vostrel/error.h>
#include <vostrel/frame.h>
#include <vostrel/log.h>
#include <vostrel/model_info.h>
#include <vostrel/posture_timeline.h>
#include <vostrel/runtime.h>
#include <vostrel/smoothing.h>
#include <vostrel/vostrel.h>

// The frozen records. A member whose type is another public record names the
// public type, so that its own entry below checks it.
namespace frozen {

// vostrel/vostrel.h
struct KptInf {
  // These fields have no default initialisers. The default check compares P{} with F{}, which
  // value-initialise them, so the expected value is zero.
  float x;
  float y;
  float score;
};
// Four 32-bit corners and a 32-bit score lie without padding, so inserting or reordering a field
// shows up in the offsets or the size.
struct DetInf {
  int32_t x1;
  int32_t y1;
  int32_t x2;
  int32_t y2;
  float score;
};
// The host owns this record and passes it to inference by reference, so its size is fixed by the
// header the host was compiled with.
struct PoseFrameResult {
  std::string frame_id;
  bool has_person = false;
  std::vector<int32_t> track_ids;
  // The leading :: matters. Inside this namespace a plain DetInf would be frozen::DetInf, and a
  // vector of that is a different type from the public vector, so the retyped check would fail.
  // The same holds for KptInf below.
  std::vector<::DetInf> det;
  std::vector<std::vector<::KptInf>> kpt;
  int32_t posture_code = -1;
  bool side_face = false;
  std::unordered_map<std::string, float> measurements;
};
// Hosts fill this in and pass it to set_param. The defaults are part of the contract as well,
// because they are compiled into the host wherever it writes VostrelParams{}.
struct VostrelParams {
  float det_conf_thresh = 0.25f;
  float kpt_score_thresh = 0.45f;
  int32_t min_visible_kpts = 5;
  bool enable_tracking = false;
  float hand_face_ratio_thresh = 3.48f;
  float wrist_elbow_angle_thresh = 30.0f;
  float nose_shoulder_ratio_thresh = 0.9f;
  float hand_shoulder_ratio_thresh = 0.7f;
  float shoulder_angle_thresh = 10.0f;
  float ear_shoulder_ratio_max = 0.6f;
};
// The classes hold one pointer to their state and nothing else.
struct Vostrel {
  // Serves for the size and alignment comparison alone; neither the member's name nor its
  // pointed-to type is compared with the public class.
  void* impl;
};
struct PostureTimeline {
  // With the default deleter a unique_ptr is as large as a plain pointer in the common standard
  // libraries, and the pointee type has no influence on that.
  std::unique_ptr<int> state;
};

// vostrel/frame.h
enum class PixelFormat : int32_t { BGR = 0, BGRA = 1, GRAY = 2, RGB = 3, RGBA = 4, NV12 = 5, NV21 = 6 };
// With 8-byte pointers this takes 48 bytes: data 8, height and width 4 each, stride 8, format 4,
// padding 4, chroma 8 and chroma_stride 8.
struct FrameView {
  const uint8_t* data = nullptr;
  int32_t height = 0;
  int32_t width = 0;
  int64_t stride = 0;
  // Four bytes of padding follow this field on 64-bit targets. A new 32-bit field there would
  // leave the size and the other offsets alone, and just the field count would notice it.
  vostrel::PixelFormat format = vostrel::PixelFormat::BGR;
  const uint8_t* chroma = nullptr;
  int64_t chroma_stride = 0;
};

// vostrel/log.h
enum class LogLevel : int32_t { Info = 0, Error = 1 };

// vostrel/error.h
enum class ErrorKind : int32_t {
  // The enumerators after this one count up by one, from InvalidArgument = 1 to NoUsablePerson =
  // 9. One inserted in the middle would renumber those behind it, for example turn NotReady from 6
  // into 7, while built hosts still compare with 6.
  None = 0,
  InvalidArgument,
  InvalidEnvironment,
  RuntimeSetup,
  ModelLoad,
  UnsupportedModel,
  NotReady,
  InvalidFrame,
  ModelRun,
  NoUsablePerson,
};
struct LastError {
  // The type is the public enumeration, not the frozen copy above, so that the retyped check
  // compares like with like; the values themselves are checked in the ErrorKind block.
  vostrel::ErrorKind kind = vostrel::ErrorKind::None;
  std::string reason;
  std::string hint;
};

// vostrel/runtime.h
struct RuntimeSetting {
  std::string key;
  std::string value;
  std::string source;
  bool applies = true;
};
struct RuntimeReport {
  std::string backend;
  std::string backend_version;
  int32_t num_threads = 0;
  std::string requested_backend;
  std::string fallback_reason;
  // The element is the public RuntimeSetting, whose own layout matters here too: a host walks the
  // vector with the element size it was compiled with.
  std::vector<vostrel::RuntimeSetting> settings;
};
// A record of its own next to RuntimeReport, with a call of its own, so the older record keeps its
// size.
struct RuntimeModel {
  std::string model_file;
  std::string precision;
};

// vostrel/smoothing.h
struct KeypointSmoothing {
  bool enabled = false;
  double frame_interval_s = 0.1;
  double min_cutoff_hz = 1.0;
  double beta = 1.0;
  double derivative_cutoff_hz = 1.0;
  double score_cutoff_hz = 0.5;
};

// vostrel/model_info.h
struct TensorSummary {
  std::string name;
  std::vector<int32_t> shape;
  // The default is compared as a plain number; changing it in the public header fails the run, not
  // the build.
  int32_t type = 5;
  bool quantised = false;
  float scale = 1.0f;
  int32_t zero_point = 0;
};
struct ModelInspection {
  std::string model_path;
  bool loaded = false;
  bool usable = false;
  std::string problem;
  std::vector<vostrel::TensorSummary> inputs;
  std::vector<vostrel::TensorSummary> outputs;
  std::string layout;
  int32_t keypoints = 0;
  bool posture = false;
  int32_t input_width = 0;
  int32_t input_height = 0;
  bool input_planar = true;
  bool input_float = true;
  // Three bools in a row leave one byte of padding before nms_iou. A fourth bool would fit into it
  // unseen by size and offsets, which is the case the field count covers.
  bool suppression = false;
  float nms_iou = 0.0f;
  bool nms_iou_from_model = false;
  std::vector<std::string> warnings;
};

// vostrel/posture_timeline.h
struct PostureTimelineOptions {
  double stable_after_s = 2.0;
  double survive_s = 1.0;
  // Keyed by posture code, with seconds as the value. An empty map is the default on both sides
  // and is compared with the map's own equality.
  std::map<int32_t, double> alert_after_s;
  bool end_on_track_change = true;
};
enum class PostureEventType : int32_t { started = 0, ended = 1, alert = 2 };
struct PostureEvent {
  vostrel::PostureEventType type = vostrel::PostureEventType::started;
  int32_t code = 0;
  // Compared by its text, not by its address, because the literal in this test and the one in the
  // public header need not share storage.
  const char* name = "unknown";
  double start_s = 0.0;
  double end_s = 0.0;
  double duration_s = 0.0;
  // On 64-bit targets the 8-byte alignment of the doubles leaves four bytes after this last field,
  // so an appended int32_t would not change the size of 48.
  int32_t track_id = -1;
};
struct PostureUpdate {
  int status = 0;
  std::vector<vostrel::PostureEvent> events;
};
struct PostureTotals {
  double time_s = 0.0;
  int64_t episodes = 0;
};

// vostrel/draw.h
struct DrawColour {
  // Three single bytes, so the size is 3 and the alignment 1; arrays of this type are packed
  // without gaps.
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};
struct DrawOptions {
  bool boxes = true;
  bool labels = true;
  bool skeleton = true;
  bool keypoints = true;
  bool track_ids = true;
  float min_keypoint_score = 0.0f;
  int32_t line_width = 0;
  float text_scale = 0.0f;
  vostrel::DrawColour untracked{0, 200, 0};
  // The outer braces belong to std::array, the next to the C array inside it and the innermost to
  // one colour. The length 8 is part of the type, so a longer public palette fails as retyped, not
  // merely as a changed default.
  std::array<vostrel::DrawColour, 8> track_colours{{{0, 200, 0},
                                                    {0, 128, 255},
                                                    {255, 128, 0},
                                                    {255, 0, 255},
                                                    {255, 255, 0},
                                                    {0, 255, 255},
                                                    {255, 0, 128},
                                                    {255, 0, 0}}};
  vostrel::DrawColour text{255, 255, 255};
  vostrel::DrawColour not_judged{80, 80, 80};
  vostrel::DrawColour banner{40, 40, 40};
};
struct DrawPosture {
  int return_code = 0;
  bool timeline = false;
  int32_t stable_posture = 0;
  double stable_since_s = 0.0;
  // NaN is the one default here that is not equal to itself, which is why SameDefault treats two
  // NaNs as equal.
  double now_s = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace frozen

namespace {

// How many fields aggregate initialisation of T takes: one more than it has
// does not compile. So a field added anywhere, even into padding that leaves
// the size and every other offset alone, changes the count.
struct AnyField {
  // Used in unevaluated expressions alone, so it needs no definition. It also converts to a whole
  // nested record or array, which means such a member takes a single AnyField and counts as one
  // field instead of being filled element by element.
  template <typename T>
  operator T() const;  // NOLINT: converts to any field's type, never called
};

// The answer when the specialisation below drops out, which happens when T{...} with that many
// initialisers is ill-formed.
template <typename T, typename Indices, typename = void>
struct TakesFields : std::false_type {};
// The pack of indices serves to repeat AnyField{} sizeof...(I) times; void(I) discards the number
// itself. For DrawColour three initialisers are well-formed and select this version, four are not
// and fall back to false_type.
template <typename T, size_t... I>
struct TakesFields<T, std::index_sequence<I...>, std::void_t<decltype(T{(void(I), AnyField{})...})>>
    : std::true_type {};

// Counts upwards from zero. For DrawColour it finds that 1, 2 and 3 initialisers compile, fails at
// 4 and returns 3.
template <typename T, size_t N = 0>
constexpr size_t FieldCount() {
  // Stopping at the first failure is enough because an aggregate accepts fewer initialisers than
  // it has fields, with the rest taking their defaults. Here N is the count already known to work
  // and N + 1 the one being tried.
  if constexpr (TakesFields<T, std::make_index_sequence<N + 1>>::value) {
    return FieldCount<T, N + 1>();
  } else {
    // The constexpr condition also ends the recursion: once it is false, the branch with the
    // larger N is not instantiated.
    return N;
  }
}

// The polymorphism test stands beside the size because a class could trade its state pointer for a
// virtual table pointer and keep size and alignment.
template <typename Public, typename Frozen>
constexpr bool kSameShape = sizeof(Public) == sizeof(Frozen) && alignof(Public) == alignof(Frozen) &&
                            std::is_standard_layout_v<Public> == std::is_standard_layout_v<Frozen> &&
                            !std::is_polymorphic_v<Public>;

// Being an aggregate is part of the contract, since hosts may write brace initialisers, and
// FieldCount has a meaning for aggregates alone. Equal counts together with an offset and type
// check of the listed fields pin the whole record.
template <typename Public, typename Frozen>
constexpr bool kSameRecordShape = kSameShape<Public, Frozen> && std::is_aggregate_v<Public> &&
                                  FieldCount<Public>() == FieldCount<Frozen>();

// The fallback for types without a usable ==, such as DetInf, which has no comparison that
// SameDefault could call.
template <typename T, typename = void>
constexpr bool kHasEquality = false;
// Asks whether == on two const values is a valid expression. It looks at the declaration, not at
// whether the operator's body compiles for the given element type.
template <typename T>
constexpr bool kHasEquality<T, std::void_t<decltype(std::declval<const T&>() == std::declval<const T&>())>> = true;

// Default values as a host's own code fills them in.
template <typename T>
bool SameDefault(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    // The NaN clause is needed for DrawPosture::now_s, where == alone would report a changed
    // default for two identical records.
    return a == b || (std::isnan(a) && std::isnan(b));
  } else if constexpr (std::is_same_v<T, const char*>) {
    // The null test comes first so that strcmp gets two real strings: one null and one not gives
    // false, two nulls give true, and just then is the text compared.
    return (a == nullptr) == (b == nullptr) && (a == nullptr || std::strcmp(a, b) == 0);
  } else if constexpr (std::is_same_v<T, vostrel::DrawColour>) {
    // Spelled out so that a colour does not fall through to the last branch, which accepts any
    // pair without looking at it.
    return a.r == b.r && a.g == b.g && a.b == b.b;
  } else if constexpr (kHasEquality<T>) {
    // Takes the integers, bools, enumerations, strings and maps, as well as pointers other than
    // const char*, which are compared by address.
    return a == b;
  } else {
    // A record held in a container (DetInf in PoseFrameResult::det): its
    // defaults are checked in its own entry, and the container's by its size.
    return true;
  }
}
// More specialised than the general template, so overload resolution prefers it for vectors. It is
// needed because std::vector may offer == for an element type that has none: kHasEquality would
// say yes for a vector of DetInf, and the comparison would then not compile.
template <typename T>
bool SameDefault(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // For nested vectors such as PoseFrameResult::kpt this call comes back to the same overload
    // for the inner vectors.
    if (!SameDefault(a[i], b[i])) return false;
  }
  return true;
}
// Needed for the palette in DrawOptions: its colours are compared one by one through the
// DrawColour branch. The lengths need no test, as both arguments share N.
template <typename T, size_t N>
bool SameDefault(const std::array<T, N>& a, const std::array<T, N>& b) {
  for (size_t i = 0; i < N; ++i) {
    if (!SameDefault(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

// offsetof is conditionally supported on records that are not
// standard-layout (std::unordered_map members); GCC and Clang support it for
// records without virtual bases, which public records never have.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Within a block that names the records P (public) and F (frozen): the field
// sits at the frozen offset with the frozen type, and defaults alike.
#define VOSTREL_FROZEN_FIELD(f)                                                         \
  static_assert(offsetof(P, f) == offsetof(F, f), "field moved: " #f);                 \
  static_assert(std::is_same_v<decltype(P::f), decltype(F::f)>, "field retyped: " #f); \
  EXPECT_TRUE(SameDefault(P{}.f, F{}.f)) << "default changed: " #f;

// The record as a whole: its size and alignment, and no field more or fewer.
#define VOSTREL_FROZEN_RECORD() \
  static_assert(kSameRecordShape<P, F>, "record changed: size, alignment or number of fields");

// The underlying type fixes how many bytes an enumeration takes in a record and in a call, which
// equal enumerator values do not show.
template <typename Public, typename Frozen>
constexpr bool kSameEnum = std::is_same_v<std::underlying_type_t<Public>, std::underlying_type_t<Frozen>>;

// Like the record macros it expects P and F to be declared in the enclosing block. Its semicolon
// is part of the macro, so the uses stand without one.
#define VOSTREL_FROZEN_ENUM() static_assert(kSameEnum<P, F>, "enumeration changed its underlying type");
// Two scoped enumerations of different types cannot be compared directly, hence the casts to a
// common integer. Just the enumerators listed in a test are compared, so one appended to the
// public enumeration needs a line of its own here and in the frozen copy.
#define VOSTREL_FROZEN_ENUMERATOR(e) \
  static_assert(static_cast<int64_t>(P::e) == static_cast<int64_t>(F::e), "value changed: " #e);

// The blocks open a scope for P and F, so the macros can use the same two names for one record
// after another. Layout differences stop the build at this point; what remains for the run is the
// comparison of defaults.
TEST(Package_Layout, ResultAndParameterRecordsAsHostsHaveThem) {
  {
    using P = ::KptInf;
    using F = frozen::KptInf;
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(x)
    VOSTREL_FROZEN_FIELD(y)
    VOSTREL_FROZEN_FIELD(score)
  }
  {
    using P = ::DetInf;
    using F = frozen::DetInf;
    // Swapping y1 and x2 in the public record would keep size, count and types. The offset check
    // catches it: y1 would sit at byte 8 instead of 4.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(x1)
    VOSTREL_FROZEN_FIELD(y1)
    VOSTREL_FROZEN_FIELD(x2)
    VOSTREL_FROZEN_FIELD(y2)
    VOSTREL_FROZEN_FIELD(score)
  }
  {
    using P = ::PoseFrameResult;
    using F = frozen::PoseFrameResult;
    // The offsets here rely on the compiler's support for offsetof on a type that may not be
    // standard-layout, which is why the warning is switched off around the tests.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(frame_id)
    VOSTREL_FROZEN_FIELD(has_person)
    VOSTREL_FROZEN_FIELD(track_ids)
    VOSTREL_FROZEN_FIELD(det)
    VOSTREL_FROZEN_FIELD(kpt)
    VOSTREL_FROZEN_FIELD(posture_code)
    VOSTREL_FROZEN_FIELD(side_face)
    VOSTREL_FROZEN_FIELD(measurements)
  }
  {
    using P = ::VostrelParams;
    using F = frozen::VostrelParams;
    // The bool enable_tracking is followed by three bytes of padding before the next float. Ten
    // fields in 40 bytes is therefore the expected shape, and an eleventh small field would show
    // up in the count.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(det_conf_thresh)
    VOSTREL_FROZEN_FIELD(kpt_score_thresh)
    VOSTREL_FROZEN_FIELD(min_visible_kpts)
    VOSTREL_FROZEN_FIELD(enable_tracking)
    VOSTREL_FROZEN_FIELD(hand_face_ratio_thresh)
    VOSTREL_FROZEN_FIELD(wrist_elbow_angle_thresh)
    VOSTREL_FROZEN_FIELD(nose_shoulder_ratio_thresh)
    VOSTREL_FROZEN_FIELD(hand_shoulder_ratio_thresh)
    VOSTREL_FROZEN_FIELD(shoulder_angle_thresh)
    VOSTREL_FROZEN_FIELD(ear_shoulder_ratio_max)
  }
  // The two classes get the shape check without field count, offsets or defaults: those would
  // require an aggregate with the same member names on both sides.
  static_assert(kSameShape<::Vostrel, frozen::Vostrel>, "Vostrel changed: more than its one state pointer");
  static_assert(kSameShape<vostrel::PostureTimeline, frozen::PostureTimeline>,
                "PostureTimeline changed: more than its one state pointer");
}

// Enumerations come before the records that contain them, so a changed underlying type is reported
// by its own message next to the errors it causes in the record.
TEST(Package_Layout, FrameLogAndErrorRecordsAsHostsHaveThem) {
  {
    using P = vostrel::PixelFormat;
    using F = frozen::PixelFormat;
    VOSTREL_FROZEN_ENUM()
    VOSTREL_FROZEN_ENUMERATOR(BGR)
    VOSTREL_FROZEN_ENUMERATOR(BGRA)
    VOSTREL_FROZEN_ENUMERATOR(GRAY)
    VOSTREL_FROZEN_ENUMERATOR(RGB)
    VOSTREL_FROZEN_ENUMERATOR(RGBA)
    VOSTREL_FROZEN_ENUMERATOR(NV12)
    VOSTREL_FROZEN_ENUMERATOR(NV21)
  }
  {
    using P = vostrel::FrameView;
    using F = frozen::FrameView;
    // The null pointers, zero sizes and BGR format of a fresh view are compared too: a host that
    // leaves out stride or chroma depends on what they start as.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(data)
    VOSTREL_FROZEN_FIELD(height)
    VOSTREL_FROZEN_FIELD(width)
    VOSTREL_FROZEN_FIELD(stride)
    VOSTREL_FROZEN_FIELD(format)
    VOSTREL_FROZEN_FIELD(chroma)
    VOSTREL_FROZEN_FIELD(chroma_stride)
  }
  {
    using P = vostrel::LogLevel;
    using F = frozen::LogLevel;
    // The callback type is pinned in this block as well. Hosts hand over a plain function with
    // these three parameters, and another signature would be called with the wrong arguments.
    VOSTREL_FROZEN_ENUM()
    VOSTREL_FROZEN_ENUMERATOR(Info)
    VOSTREL_FROZEN_ENUMERATOR(Error)
    static_assert(std::is_same_v<vostrel::LogCallback, void (*)(vostrel::LogLevel, const char*, void*)>);
  }
  {
    using P = vostrel::ErrorKind;
    using F = frozen::ErrorKind;
    // All ten values are listed by name, so a reordering is caught even where the total number of
    // enumerators stays the same.
    VOSTREL_FROZEN_ENUM()
    VOSTREL_FROZEN_ENUMERATOR(None)
    VOSTREL_FROZEN_ENUMERATOR(InvalidArgument)
    VOSTREL_FROZEN_ENUMERATOR(InvalidEnvironment)
    VOSTREL_FROZEN_ENUMERATOR(RuntimeSetup)
    VOSTREL_FROZEN_ENUMERATOR(ModelLoad)
    VOSTREL_FROZEN_ENUMERATOR(UnsupportedModel)
    VOSTREL_FROZEN_ENUMERATOR(NotReady)
    VOSTREL_FROZEN_ENUMERATOR(InvalidFrame)
    VOSTREL_FROZEN_ENUMERATOR(ModelRun)
    VOSTREL_FROZEN_ENUMERATOR(NoUsablePerson)
  }
  {
    using P = vostrel::LastError;
    using F = frozen::LastError;
    // This record is returned by value from last_error, so the caller reserves the space for it
    // and a larger one would overrun that space.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(kind)
    VOSTREL_FROZEN_FIELD(reason)
    VOSTREL_FROZEN_FIELD(hint)
  }
}

// Records that contain others come after them: RuntimeSetting before RuntimeReport and
// TensorSummary before ModelInspection. A change in an inner record is reported by its own block,
// as the outer one sees the same public type on both sides.
TEST(Package_Layout, RuntimeAndInspectionRecordsAsHostsHaveThem) {
  {
    using P = vostrel::RuntimeSetting;
    using F = frozen::RuntimeSetting;
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(key)
    VOSTREL_FROZEN_FIELD(value)
    VOSTREL_FROZEN_FIELD(source)
    VOSTREL_FROZEN_FIELD(applies)
  }
  {
    using P = vostrel::RuntimeReport;
    using F = frozen::RuntimeReport;
    // The library fills this record through a reference. Its vector of settings is compared as a
    // type here, while the element's fields are covered by the block above.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(backend)
    VOSTREL_FROZEN_FIELD(backend_version)
    VOSTREL_FROZEN_FIELD(num_threads)
    VOSTREL_FROZEN_FIELD(requested_backend)
    VOSTREL_FROZEN_FIELD(fallback_reason)
    VOSTREL_FROZEN_FIELD(settings)
  }
  {
    using P = vostrel::RuntimeModel;
    using F = frozen::RuntimeModel;
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(model_file)
    VOSTREL_FROZEN_FIELD(precision)
  }
  {
    using P = vostrel::KeypointSmoothing;
    using F = frozen::KeypointSmoothing;
    // One bool followed by doubles leaves seven bytes of padding on targets that align double to
    // 8, room for further flags that just the count would reveal.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(enabled)
    VOSTREL_FROZEN_FIELD(frame_interval_s)
    VOSTREL_FROZEN_FIELD(min_cutoff_hz)
    VOSTREL_FROZEN_FIELD(beta)
    VOSTREL_FROZEN_FIELD(derivative_cutoff_hz)
    VOSTREL_FROZEN_FIELD(score_cutoff_hz)
  }
  {
    using P = vostrel::TensorSummary;
    using F = frozen::TensorSummary;
    // The shape vector starts empty on both sides, so the default check passes on equal sizes
    // without reaching an element.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(name)
    VOSTREL_FROZEN_FIELD(shape)
    VOSTREL_FROZEN_FIELD(type)
    VOSTREL_FROZEN_FIELD(quantised)
    VOSTREL_FROZEN_FIELD(scale)
    VOSTREL_FROZEN_FIELD(zero_point)
  }
  {
    using P = vostrel::ModelInspection;
    using F = frozen::ModelInspection;
    // Seventeen fields, with bools, integers and floats mixed, give several padding gaps. A field
    // added to the public record has to fail here, and the way forward is a separate record, as
    // RuntimeModel shows.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(model_path)
    VOSTREL_FROZEN_FIELD(loaded)
    VOSTREL_FROZEN_FIELD(usable)
    VOSTREL_FROZEN_FIELD(problem)
    VOSTREL_FROZEN_FIELD(inputs)
    VOSTREL_FROZEN_FIELD(outputs)
    VOSTREL_FROZEN_FIELD(layout)
    VOSTREL_FROZEN_FIELD(keypoints)
    VOSTREL_FROZEN_FIELD(posture)
    VOSTREL_FROZEN_FIELD(input_width)
    VOSTREL_FROZEN_FIELD(input_height)
    VOSTREL_FROZEN_FIELD(input_planar)
    VOSTREL_FROZEN_FIELD(input_float)
    VOSTREL_FROZEN_FIELD(suppression)
    VOSTREL_FROZEN_FIELD(nms_iou)
    VOSTREL_FROZEN_FIELD(nms_iou_from_model)
    VOSTREL_FROZEN_FIELD(warnings)
  }
}

// The timeline records hold times as doubles in seconds; retyping one to float would change its
// precision as well as the layout, and the type check names the field.
TEST(Package_Layout, TimelineAndDrawingRecordsAsHostsHaveThem) {
  {
    using P = vostrel::PostureTimelineOptions;
    using F = frozen::PostureTimelineOptions;
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(stable_after_s)
    VOSTREL_FROZEN_FIELD(survive_s)
    VOSTREL_FROZEN_FIELD(alert_after_s)
    VOSTREL_FROZEN_FIELD(end_on_track_change)
  }
  {
    using P = vostrel::PostureEventType;
    using F = frozen::PostureEventType;
    VOSTREL_FROZEN_ENUM()
    VOSTREL_FROZEN_ENUMERATOR(started)
    VOSTREL_FROZEN_ENUMERATOR(ended)
    VOSTREL_FROZEN_ENUMERATOR(alert)
  }
  {
    using P = vostrel::PostureEvent;
    using F = frozen::PostureEvent;
    // The default name is a pointer to text, so its check goes through strcmp, while type and code
    // are compared as values.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(type)
    VOSTREL_FROZEN_FIELD(code)
    VOSTREL_FROZEN_FIELD(name)
    VOSTREL_FROZEN_FIELD(start_s)
    VOSTREL_FROZEN_FIELD(end_s)
    VOSTREL_FROZEN_FIELD(duration_s)
    VOSTREL_FROZEN_FIELD(track_id)
  }
  {
    using P = vostrel::PostureUpdate;
    using F = frozen::PostureUpdate;
    // Returned by value with a vector inside: the host destroys that vector with its own compiled
    // code, so element type and position both have to match.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(status)
    VOSTREL_FROZEN_FIELD(events)
  }
  {
    using P = vostrel::PostureTotals;
    using F = frozen::PostureTotals;
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(time_s)
    VOSTREL_FROZEN_FIELD(episodes)
  }
  {
    using P = vostrel::DrawColour;
    using F = frozen::DrawColour;
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(r)
    VOSTREL_FROZEN_FIELD(g)
    VOSTREL_FROZEN_FIELD(b)
  }
  {
    using P = vostrel::DrawOptions;
    using F = frozen::DrawOptions;
    // The three colours after the palette are single bytes, so with a 4-byte float the record ends
    // at 56 without tail padding; the gap of three bytes lies after the five bools.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(boxes)
    VOSTREL_FROZEN_FIELD(labels)
    VOSTREL_FROZEN_FIELD(skeleton)
    VOSTREL_FROZEN_FIELD(keypoints)
    VOSTREL_FROZEN_FIELD(track_ids)
    VOSTREL_FROZEN_FIELD(min_keypoint_score)
    VOSTREL_FROZEN_FIELD(line_width)
    VOSTREL_FROZEN_FIELD(text_scale)
    VOSTREL_FROZEN_FIELD(untracked)
    VOSTREL_FROZEN_FIELD(track_colours)
    VOSTREL_FROZEN_FIELD(text)
    VOSTREL_FROZEN_FIELD(not_judged)
    VOSTREL_FROZEN_FIELD(banner)
  }
  {
    using P = vostrel::DrawPosture;
    using F = frozen::DrawPosture;
    // Hosts pass this by pointer to draw_result, which reads it at the offsets the library was
    // built with.
    VOSTREL_FROZEN_RECORD()
    VOSTREL_FROZEN_FIELD(return_code)
    VOSTREL_FROZEN_FIELD(timeline)
    VOSTREL_FROZEN_FIELD(stable_posture)
    VOSTREL_FROZEN_FIELD(stable_since_s)
    VOSTREL_FROZEN_FIELD(now_s)
  }
}

#pragma GCC diagnostic pop

// Codes and values a host compiles in.
static_assert(vostrel::kOk == 0 && vostrel::kFailed == -1 && vostrel::kInferenceFailed == -2 &&
              vostrel::kInvalidInput == -3);
// Constants are copied into a host when it is compiled. A renumbered code would leave an old host
// naming the wrong posture without any link error.
static_assert(vostrel::kPostureNone == -1 && vostrel::kPostureCheekOnHand == 1 &&
              vostrel::kPostureHeadDownOrLying == 2 && vostrel::kPostureUnevenShoulders == 3 &&
              vostrel::kPostureNoPerson == 4 && vostrel::kPostureAway == 5 && vostrel::kPostureUnknown == 0);
// The timeline has its own set of status codes: -1 to -3 mean something else here than in the
// inference codes above.
static_assert(vostrel::kTimelineOk == 0 && vostrel::kTimelineNotFinite == -1 && vostrel::kTimelineBackwards == -2 &&
              vostrel::kTimelineBadOptions == -3);
// Drawing errors start at -3, so a host can tell them by number from each other and from kDrawOk.
static_assert(vostrel::kDrawOk == 0 && vostrel::kDrawBadFrame == -3 && vostrel::kDrawBadFormat == -4 &&
              vostrel::kDrawBadOptions == -5);

// Every exported call with the signature hosts were built against: a changed
// parameter or result does not compile here (the overload is picked by the
// frozen type), and a call the library stops exporting does not link (the
// table has external linkage, so it is emitted with every address in it).
namespace frozen {

// Members with the suffixes _runs, _packed and _view exist because a struct cannot hold two
// members of one name; they stand for overloads that share their public name.
struct Calls {
  // The two-argument overload is listed apart from the one with RuntimeModel. Folding both into
  // one function with a default argument would still compile at call sites but remove a symbol
  // that built hosts link to.
  int (*inspect_model)(const char*, vostrel::ModelInspection&);
  int (*inspect_model_runs)(const char*, vostrel::ModelInspection&, vostrel::RuntimeModel&);
  std::string (*describe_model_inspection)(const vostrel::ModelInspection&);
  std::string (*describe_model_inspection_runs)(const vostrel::ModelInspection&, const vostrel::RuntimeModel&);
  const char* (*posture_name)(int32_t);
  bool (*parse_posture)(const std::string&, int32_t&);
  int32_t (*posture_timeline_state)(const ::PoseFrameResult&, int);
  const char* (*posture_event_name)(vostrel::PostureEventType);
  const char* (*draw_status_text)(int);
  // All four parameters belong to the type although a host may leave out the last two, as the host
  // program does. Default arguments are not part of a function's type, so they are not checked
  // here.
  int (*draw_result)(const vostrel::FrameView&, const ::PoseFrameResult&, const vostrel::DrawOptions&,
                     const vostrel::DrawPosture*);
  int (::Vostrel::*init)(const char*);
  int (::Vostrel::*uninit_model)();
  // The packed form takes pixel pointer, three ints, result and flag. Its type differs from the
  // view form below, and that alone lets the compiler choose between the two inference overloads.
  int (::Vostrel::*inference_packed)(const uint8_t*, int, int, int, ::PoseFrameResult&, bool);
  int (::Vostrel::*inference_view)(const vostrel::FrameView&, ::PoseFrameResult&, bool);
  void (::Vostrel::*set_param)(const ::VostrelParams&);
  int (::Vostrel::*get_status)(int);
  void (::Vostrel::*set_log_callback)(vostrel::LogCallback, void*);
  int (::Vostrel::*set_runtime_option)(const char*, const char*);
  int (::Vostrel::*set_keypoint_smoothing)(const vostrel::KeypointSmoothing&);
  int (::Vostrel::*get_runtime_report)(vostrel::RuntimeReport&);
  int (::Vostrel::*get_runtime_model)(vostrel::RuntimeModel&);
  // The const is part of the member's type: dropping it from the public call would make the
  // initialiser below invalid and change the exported symbol.
  vostrel::LastError (::Vostrel::*last_error)() const;
  int (vostrel::PostureTimeline::*configure)(const vostrel::PostureTimelineOptions&);
  // Returns a reference, whereas update, finish and totals return values; switching between the
  // two changes how a built host reads the result.
  const vostrel::PostureTimelineOptions& (vostrel::PostureTimeline::*options)() const;
  vostrel::PostureUpdate (vostrel::PostureTimeline::*update)(const ::PoseFrameResult&, int, double);
  vostrel::PostureUpdate (vostrel::PostureTimeline::*finish)(double);
  int32_t (vostrel::PostureTimeline::*stable_posture)() const;
  double (vostrel::PostureTimeline::*stable_since_s)() const;
  int32_t (vostrel::PostureTimeline::*stable_track_id)() const;
  vostrel::PostureTotals (vostrel::PostureTimeline::*totals)(int32_t) const;
};

// A const object at namespace scope has internal linkage by default. This prior declaration gives
// the definition below external linkage, without which the unused table could be dropped along
// with its references.
extern const Calls kCalls;
// Initialisers are matched to members by position. Where neighbouring types differ, a misplaced
// entry does not compile, but stable_posture and stable_track_id share one type, so keep the order
// in step with the struct.
const Calls kCalls = {
    &vostrel::inspect_model,
    &vostrel::inspect_model,
    &vostrel::describe_model_inspection,
    &vostrel::describe_model_inspection,
    &vostrel::posture_name,
    &vostrel::parse_posture,
    &vostrel::posture_timeline_state,
    &vostrel::posture_event_name,
    &vostrel::draw_status_text,
    &vostrel::draw_result,
    &::Vostrel::init,
    &::Vostrel::uninit_model,
    &::Vostrel::inference,
    &::Vostrel::inference,
    &::Vostrel::set_param,
    &::Vostrel::get_status,
    &::Vostrel::set_log_callback,
    &::Vostrel::set_runtime_option,
    &::Vostrel::set_keypoint_smoothing,
    &::Vostrel::get_runtime_report,
    &::Vostrel::get_runtime_model,
    &::Vostrel::last_error,
    &vostrel::PostureTimeline::configure,
    &vostrel::PostureTimeline::options,
    &vostrel::PostureTimeline::update,
    &vostrel::PostureTimeline::finish,
    &vostrel::PostureTimeline::stable_posture,
    &vostrel::PostureTimeline::stable_since_s,
    &vostrel::PostureTimeline::stable_track_id,
    &vostrel::PostureTimeline::totals,
};

}  // namespace frozen

// Construction, copying and moving as hosts use them.
static_assert(std::is_nothrow_move_constructible_v<::Vostrel> && std::is_nothrow_move_assignable_v<::Vostrel> &&
              !std::is_copy_constructible_v<::Vostrel> && !std::is_copy_assignable_v<::Vostrel>);
// These traits show that copying compiles. That a copy has state of its own is tested at run time
// with the timeline tests.
static_assert(std::is_copy_constructible_v<vostrel::PostureTimeline> &&
              std::is_copy_assignable_v<vostrel::PostureTimeline>);
