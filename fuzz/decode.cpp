// Fuzz target: raw model outputs through DequantizeOutput and the output
// decoders — Decode for the raw three-output contract and DecodeLayout for
// every layout RecogniseLayout places (raw, dense, post-suppression), with
// overlap suppression on or off — the engine's path from the runtime's
// buffers to detections.
//
// The input picks the layout and the letterbox geometry, then for each output
// its role, name, orientation, rank, bins or keypoint count, element type,
// quantisation and buffer length; the remaining bytes are the raw values,
// repeated to fill every buffer. Most choices stay within what a real model
// produces, so that the fuzzer reaches the decoding itself; a few bits allow
// anything.
//
// Checked: DequantizeOutput succeeds exactly when documented and gives every
// element by the documented formula (halves against a reference conversion);
// a decoder appends nothing when it fails, and otherwise at most 300
// detections in score order, each with finite edges and keypoints inside the
// frame, scores in 0..1 that pass the threshold, and the layout's keypoint
// count; Decode and DecodeLayout without suppression agree on the raw
// contract; with well-formed boxes there, one detection per passing anchor
// up to 300.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "engine/output_dequant.h"
#include "engine/output_layout.h"
#include "engine/yolo_pose_engine.h"
#include "fuzz_check.h"

namespace {

using yolo_pose_engine::Detection;
using yolo_pose_engine::ImageInfo;
using yolo_pose_engine::OutputLayout;
using yolo_pose_engine::OutputLayoutKind;

constexpr size_t kMaxDetections = 300;
constexpr int kKeypoints = 17;
constexpr int kStrides[3] = {8, 16, 32};

enum Role { kBox = 0, kCls = 1, kKpt = 2 };
const char* const kRoleNames[3] = {"box_raw", "cls_raw", "kpt_raw"};

float FloatFromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

std::string Text(float v) { return std::to_string(v); }

int64_t Anchors(int64_t w, int64_t h) {
  int64_t n = 0;
  for (int s : kStrides) n += (h / s) * (w / s);
  return n;
}

// Letterbox of a src_w x src_h frame into the input, as preprocessing does.
void Letterbox(ImageInfo& info) {
  info.scale = std::min(static_cast<float>(info.input_h) / static_cast<float>(info.src_h),
                        static_cast<float>(info.input_w) / static_cast<float>(info.src_w));
  const float new_w = std::round(static_cast<float>(info.src_w) * info.scale);
  const float new_h = std::round(static_cast<float>(info.src_h) * info.scale);
  info.pad_left = static_cast<int32_t>(std::round((static_cast<float>(info.input_w) - new_w) * 0.5f - 0.1f));
  info.pad_top = static_cast<int32_t>(std::round((static_cast<float>(info.input_h) - new_h) * 0.5f - 0.1f));
}

// A FLOAT16 value worked out from its fields: the documented conversion.
FUZZ_UNGUIDED float HalfReference(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  if (exponent == 0) return 0.0f;
  if (exponent == 0x1F) return std::numeric_limits<float>::quiet_NaN();
  const float magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / 1024.0f, exponent - 15);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// The documented sigmoid of a class value: clamped to +-80, NaN as 80.
float Score(float v) {
  const float r = std::isnan(v) ? 80.0f : std::min(std::max(v, -80.0f), 80.0f);
  return 1.0f / (1.0f + std::exp(-r));
}

struct Output {
  ModelInferTensorInfo info;
  Role role = kBox;
  bool proper_name = false;
  std::vector<uint8_t> raw;
  std::vector<float> values;
  bool dequantised = false;
};

template <typename Q>
FUZZ_UNGUIDED float Affine(const uint8_t* raw, size_t i, float z, float k) {
  Q q;
  std::memcpy(&q, raw + i * sizeof(Q), sizeof(Q));
  return (static_cast<float>(q) - z) * k;
}

FUZZ_UNGUIDED void CheckDequantised(const Output& out, size_t position, bool ok) {
  const ModelInferTensorInfo& info = out.info;
  const uint64_t count = yolo_pose_engine::TensorElementCount(info.shape);
  const size_t element = DataTypeSize(info.type);
  const bool usable = count > 0 && !out.raw.empty() && element > 0 && out.raw.size() / element >= count;
  FUZZ_CHECK(ok == usable, "DequantizeOutput returned " + std::to_string(ok) + " for type " +
                               std::to_string(info.type) + ", " + std::to_string(out.raw.size()) + " bytes");
  if (!ok) return;
  FUZZ_CHECK(out.values.size() == count, "values " + std::to_string(out.values.size()));
  // The choice of parameters is one documented rule; what is checked here is
  // the conversion of every element with them.
  const yolo_pose_engine::OutputQuant quant = yolo_pose_engine::OutputQuantFor(info, position);
  const float z = quant.zero_point;
  const float k = quant.scale;
  const uint8_t* raw = out.raw.data();
  for (size_t i = 0; i < count; ++i) {
    float expected = 0.0f;
    switch (info.type) {
      case FLOAT32: std::memcpy(&expected, raw + 4 * i, 4); break;
      case FLOAT16: {
        uint16_t h;
        std::memcpy(&h, raw + 2 * i, 2);
        expected = HalfReference(h);
        break;
      }
      case UINT8: expected = Affine<uint8_t>(raw, i, z, k); break;
      case INT8: expected = Affine<int8_t>(raw, i, z, k); break;
      default: expected = Affine<int32_t>(raw, i, z, k); break;
    }
    const float got = out.values[i];
    FUZZ_CHECK(Bits(got) == Bits(expected) || (std::isnan(got) && std::isnan(expected)),
               "element " + std::to_string(i) + " of type " + std::to_string(info.type) + ": " + Text(got) +
                   " instead of " + Text(expected));
  }
}

FUZZ_UNGUIDED void CheckInside(float v, int32_t size, const std::string& what) {
  const float hi = std::max(0.0f, static_cast<float>(static_cast<int64_t>(size) - 1));
  FUZZ_CHECK(std::isfinite(v) && v >= 0.0f && v <= hi, what + " " + Text(v) + " outside 0.." + Text(hi));
}

// Detections appended after `first`. The raw contract's score is the
// sigmoid of the ranking value, so it passes any threshold it was cut at;
// the decoded layouts cut on the model's confidence and then clamp it to
// 0..1, so that holds only for thresholds up to 1.
FUZZ_UNGUIDED void CheckDetections(const std::vector<Detection>& all, size_t first, const ImageInfo& info,
                                   float conf_thresh, size_t keypoints, bool raw) {
  FUZZ_CHECK(all.size() - first <= kMaxDetections, std::to_string(all.size() - first) + " detections");
  const bool threshold_holds = raw || !(conf_thresh > 1.0f);
  float previous = 1.0f;
  for (size_t i = first; i < all.size(); ++i) {
    const Detection& d = all[i];
    const std::string at = "detection " + std::to_string(i - first);
    CheckInside(d.x1, info.src_w, at + " x1");
    CheckInside(d.x2, info.src_w, at + " x2");
    CheckInside(d.y1, info.src_h, at + " y1");
    CheckInside(d.y2, info.src_h, at + " y2");
    FUZZ_CHECK(d.score >= 0.0f && d.score <= 1.0f, at + " score " + Text(d.score));
    FUZZ_CHECK(!threshold_holds || !(conf_thresh > d.score), at + " score " + Text(d.score) + " below " + Text(conf_thresh));
    FUZZ_CHECK(d.score <= previous, at + " score " + Text(d.score) + " after " + Text(previous));
    previous = d.score;
    FUZZ_CHECK(d.keypoints.size() == keypoints, at + " has " + std::to_string(d.keypoints.size()) + " keypoints");
    for (const KptInf& k : d.keypoints) {
      CheckInside(k.x, info.src_w, at + " keypoint x");
      CheckInside(k.y, info.src_h, at + " keypoint y");
      FUZZ_CHECK(k.score >= 0.0f && k.score <= 1.0f, at + " keypoint score " + Text(k.score));
    }
  }
}

FUZZ_UNGUIDED bool SameDetections(const std::vector<Detection>& a, const std::vector<Detection>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Detection& x = a[i];
    const Detection& y = b[i];
    if (Bits(x.x1) != Bits(y.x1) || Bits(x.y1) != Bits(y.y1) || Bits(x.x2) != Bits(y.x2) ||
        Bits(x.y2) != Bits(y.y2) || Bits(x.score) != Bits(y.score) || x.keypoints.size() != y.keypoints.size()) {
      return false;
    }
    for (size_t k = 0; k < x.keypoints.size(); ++k) {
      const KptInf& p = x.keypoints[k];
      const KptInf& q = y.keypoints[k];
      if (Bits(p.x) != Bits(q.x) || Bits(p.y) != Bits(q.y) || Bits(p.score) != Bits(q.score)) return false;
    }
  }
  return true;
}

// Fills `raw` with `pool` over and over, starting at pool[offset].
FUZZ_UNGUIDED void Repeat(const std::vector<uint8_t>& pool, size_t offset, std::vector<uint8_t>& raw) {
  if (pool.empty()) return;
  size_t done = 0;
  for (size_t from = offset % pool.size(); done < raw.size(); from = 0) {
    const size_t n = std::min(pool.size() - from, raw.size() - done);
    std::memcpy(raw.data() + done, pool.data() + from, n);
    done += n;
  }
}

// With names that fix the roles, finite box values and a usable scale, every
// anchor whose score passes gives one detection (up to 300); the class output
// has one channel, so its buffer is in anchor order either way.
FUZZ_UNGUIDED void CheckEveryPassingAnchor(const Output (&outputs)[3], const ImageInfo& info, float conf_thresh,
                                           size_t appended) {
  const Output* box = nullptr;
  const Output* cls = nullptr;
  for (const Output& out : outputs) {
    if (!out.proper_name) return;
    if (out.role == kBox) box = &out;
    if (out.role == kCls) cls = &out;
  }
  if (!(std::isfinite(info.scale) && std::fabs(info.scale) >= 1e-3f)) return;
  if (std::abs(static_cast<int64_t>(info.pad_left)) > (1 << 20) || std::abs(static_cast<int64_t>(info.pad_top)) > (1 << 20)) {
    return;
  }
  for (float v : box->values) {
    if (!(std::fabs(v) <= 1e6f)) return;
  }
  size_t passing = 0;
  for (float v : cls->values) passing += conf_thresh > Score(v) ? 0 : 1;
  const size_t expected = std::min(passing, kMaxDetections);
  FUZZ_CHECK(appended == expected,
             std::to_string(appended) + " detections where " + std::to_string(expected) + " anchors pass");
}

// The shape of one output: (1, C, N) or (1, N, C), sometimes with a trailing
// 1, now and then anything of rank 1..5.
std::vector<int32_t> ShapeOf(FuzzedDataProvider& in, int32_t channels, int32_t anchors, bool wild) {
  if (wild && in.ConsumeBool()) {
    std::vector<int32_t> shape(in.ConsumeIntegralInRange<size_t>(0, 5));
    for (int32_t& d : shape) d = in.ConsumeIntegralInRange<int32_t>(-1, 4 * anchors + 64);
    return shape;
  }
  std::vector<int32_t> shape = {1, channels, anchors};
  if (in.ConsumeBool()) std::swap(shape[1], shape[2]);
  if (in.ConsumeBool()) shape.push_back(1);
  return shape;
}

DataType TypeOf(FuzzedDataProvider& in, bool wild) {
  static const DataType kTypes[] = {FLOAT32, FLOAT32, FLOAT16, UINT8, INT8, INT32};
  if (wild && in.ConsumeIntegralInRange(0, 7) == 0) return static_cast<DataType>(in.ConsumeIntegralInRange(5, 9));
  return in.PickValueInArray(kTypes);
}

std::string NameOf(FuzzedDataProvider& in, Role role, bool& proper) {
  proper = false;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return "";
    case 1: return "output" + std::to_string(static_cast<int>(role));
    case 2: proper = true; return std::string("/model/head/") + kRoleNames[role] + ":0";
    default: proper = true; return kRoleNames[role];
  }
}

// Keypoints of a decoded layout: usually 17, sometimes another count.
int32_t KeypointCount(FuzzedDataProvider& in, bool wild) {
  if (in.ConsumeBool()) return kKeypoints;
  return in.ConsumeIntegralInRange<int32_t>(1, wild ? 210 : 40);
}

// Runs `decode` on a list holding some earlier detections, which must stay
// as they are; true when it decoded. `appended` gets the new detections.
template <typename DecodeFn>
bool DecodeAfter(size_t earlier, DecodeFn decode, std::vector<Detection>& appended) {
  std::vector<Detection> detections(earlier);
  for (Detection& d : detections) d.score = 2.0f;
  const bool decoded = decode(detections);
  for (size_t i = 0; i < earlier; ++i) FUZZ_CHECK(detections[i].score == 2.0f, "an earlier detection changed");
  if (!decoded) FUZZ_CHECK(detections.size() == earlier, "a failed decoder appended detections");
  appended.assign(detections.begin() + static_cast<std::ptrdiff_t>(earlier), detections.end());
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t wild_bits = in.ConsumeIntegral<uint8_t>();
  const bool wild_geometry = (wild_bits & 1) != 0;
  const bool wild_records = (wild_bits & 2) != 0;
  const bool wild_buffers = (wild_bits & 4) != 0;
  const size_t earlier = wild_bits >> 6;
  const OutputLayoutKind kind = static_cast<OutputLayoutKind>(in.ConsumeIntegralInRange(0, 2));
  const bool suppress = in.ConsumeBool();
  const float nms_iou = in.ConsumeFloatingPointInRange(0.05f, 1.0f);

  // The per-frame lines go to a callback that drops them (so that their
  // formatting runs) or nowhere.
  log_sink::Route route;
  if (wild_bits & 8) {
    route.set_callback([](vostrel::LogLevel, const char*, void*) {}, nullptr);
  } else {
    route.configure("off");
  }
  log_sink::Scope scope(&route);

  // Mostly small grids, which keep the fuzzer fast; now and then up to 320.
  ImageInfo info;
  const int32_t cells = (wild_bits & 16) ? 10 : 4;
  info.input_w = 32 * in.ConsumeIntegralInRange<int32_t>(1, cells);
  info.input_h = 32 * in.ConsumeIntegralInRange<int32_t>(1, cells);
  info.src_w = in.ConsumeIntegralInRange<int32_t>(1, 4096);
  info.src_h = in.ConsumeIntegralInRange<int32_t>(1, 4096);
  Letterbox(info);
  ModelInferTensorInfo input;
  input.type = FLOAT32;
  input.shape = {1, 3, info.input_h, info.input_w};
  if (wild_geometry) {
    info.scale = FloatFromBits(in.ConsumeIntegral<uint32_t>());
    info.pad_left = in.ConsumeIntegral<int32_t>();
    info.pad_top = in.ConsumeIntegral<int32_t>();
    if (in.ConsumeBool()) info.src_w = in.ConsumeIntegral<int32_t>();
    if (in.ConsumeBool()) info.src_h = in.ConsumeIntegral<int32_t>();
    if (in.ConsumeBool()) info.input_w += in.ConsumeIntegralInRange<int32_t>(-31, 31);
    if (in.ConsumeBool()) info.input_h += in.ConsumeIntegralInRange<int32_t>(-31, 31);
  }
  const float conf_thresh = wild_geometry && in.ConsumeBool() ? FloatFromBits(in.ConsumeIntegral<uint32_t>())
                                                               : in.ConsumeFloatingPointInRange(0.0f, 1.0f);
  int64_t anchors = Anchors(input.shape[3], input.shape[2]);
  if (wild_geometry && in.ConsumeBool()) anchors += in.ConsumeIntegralInRange<int64_t>(-2, 2);
  anchors = std::max<int64_t>(anchors, 1);

  // The raw contract's roles in one of the six orders; one output otherwise.
  Role order[3] = {kBox, kCls, kKpt};
  std::rotate(order, order + in.ConsumeIntegralInRange(0, 2), order + 3);
  if (in.ConsumeBool()) std::swap(order[1], order[2]);
  const size_t count = kind == OutputLayoutKind::kRaw ? 3 : 1;
  Output outputs[3];
  for (size_t p = 0; p < count; ++p) {
    Output& out = outputs[p];
    std::vector<int32_t>& shape = out.info.shape;
    if (kind == OutputLayoutKind::kRaw) {
      out.role = order[p];
      out.info.name = NameOf(in, out.role, out.proper_name);
      int32_t channels = out.role == kBox ? 4 * in.ConsumeIntegralInRange<int32_t>(1, 17)
                                          : (out.role == kCls ? 1 : 3 * kKeypoints);
      if (wild_records && in.ConsumeIntegralInRange(0, 3) == 0) channels = in.ConsumeIntegralInRange<int32_t>(1, 260);
      shape = ShapeOf(in, channels, static_cast<int32_t>(anchors), wild_records);
    } else if (kind == OutputLayoutKind::kDense) {
      shape = ShapeOf(in, 5 + 3 * KeypointCount(in, wild_records), static_cast<int32_t>(anchors), wild_records);
    } else {
      const int32_t rows = in.ConsumeIntegralInRange<int32_t>(1, wild_records ? 1100 : 40);
      shape = {1, rows, 6 + 3 * KeypointCount(in, wild_records)};
      if (wild_records && in.ConsumeBool()) shape = ShapeOf(in, shape[2], rows, true);
    }
    out.info.type = TypeOf(in, wild_records);
    out.info.has_quant = in.ConsumeBool();
    if (out.info.has_quant) {
      out.info.scale = wild_records ? FloatFromBits(in.ConsumeIntegral<uint32_t>())
                                    : in.ConsumeFloatingPointInRange(1e-3f, 1.0f);
      out.info.zero_point = wild_records ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange(-128, 255);
    }
    const uint64_t elements = yolo_pose_engine::TensorElementCount(shape);
    uint64_t bytes = std::min<uint64_t>(elements, uint64_t{1} << 18) * std::max<size_t>(1, DataTypeSize(out.info.type));
    if (wild_buffers && in.ConsumeBool()) bytes = in.ConsumeIntegralInRange<uint64_t>(0, bytes + 8);
    out.raw.resize(static_cast<size_t>(bytes));
  }

  // The values: the remaining bytes, repeated, each output starting elsewhere.
  const std::vector<uint8_t> pool = in.ConsumeRemainingBytes<uint8_t>();
  for (size_t p = 0; p < count; ++p) Repeat(pool, 97 * p, outputs[p].raw);

  // The layout as init would settle it from the records the runtime reports.
  std::vector<ModelInferTensorInfo> reported;
  for (size_t p = 0; p < count; ++p) reported.push_back(outputs[p].info);
  OutputLayout layout;
  std::string problem;
  const bool placed = yolo_pose_engine::RecogniseLayout(input, reported, layout, problem);
  if (!placed && kind != OutputLayoutKind::kRaw) return 0;
  FUZZ_CHECK(placed || !problem.empty(), "an unplaced layout without a message");
  layout.suppress = suppress;
  layout.nms_iou = nms_iou;

  // Dequantised as Run does; the built-in constants apply to the raw contract only.
  std::vector<ModelInferTensorInfo> records;
  std::vector<std::vector<float>> buffers;
  const bool built_in = !placed || yolo_pose_engine::UsesBuiltInQuantisation(layout);
  for (size_t p = 0; p < count; ++p) {
    Output& out = outputs[p];
    const size_t position = built_in ? p : yolo_pose_engine::kNoBuiltInConstants;
    out.dequantised = yolo_pose_engine::DequantizeOutput(out.info, position, out.raw, out.values);
    CheckDequantised(out, position, out.dequantised);
    if (!out.dequantised) return 0;  // the engine stops here too
    ModelInferTensorInfo record = out.info;
    record.type = FLOAT32;
    records.push_back(record);
    buffers.push_back(out.values);
  }
  if (wild_buffers && !pool.empty() && (pool[0] & 1)) {
    // A buffer that disagrees with its record.
    buffers[pool[0] % count].push_back(0.0f);
  }

  std::vector<Detection> by_layout;
  const bool layout_decoded = placed && DecodeAfter(earlier, [&](std::vector<Detection>& d) {
    return yolo_pose_engine::DecodeLayout(layout, records, buffers, info, conf_thresh, d);
  }, by_layout);
  if (layout_decoded) {
    CheckDetections(by_layout, 0, info, conf_thresh, static_cast<size_t>(layout.keypoints),
                    layout.kind == OutputLayoutKind::kRaw);
  }
  if (kind != OutputLayoutKind::kRaw) return 0;

  std::vector<Detection> decoded;
  if (!DecodeAfter(earlier, [&](std::vector<Detection>& d) {
        return yolo_pose_engine::Decode(records, buffers, info, conf_thresh, d);
      }, decoded)) {
    FUZZ_CHECK(!layout_decoded || layout.kind != OutputLayoutKind::kRaw, "DecodeLayout decoded what Decode refused");
    return 0;
  }
  CheckDetections(decoded, 0, info, conf_thresh, kKeypoints, true);
  if (placed && layout.kind == OutputLayoutKind::kRaw) {
    FUZZ_CHECK(layout_decoded, "Decode decoded what DecodeLayout refused");
    if (!suppress) FUZZ_CHECK(SameDetections(decoded, by_layout), "Decode and DecodeLayout disagree");
    FUZZ_CHECK(by_layout.size() <= decoded.size(), "suppression added detections");
  }
  CheckEveryPassingAnchor(outputs, info, conf_thresh, decoded.size());
  return 0;
}
