// The table of output layouts: recognition at init, dispatch per frame.
#include "engine/output_layout.h"

#include <cctype>
#include <charconv>
#include <sstream>

#include "common/log_sink.h"
#include "engine/layout_decoders.h"
#include "engine/overlap_suppression.h"

namespace yolo_pose_engine {
namespace {

// Any model with three outputs is taken as the raw contract, as it always
// was: its shapes are checked on every frame by the decoder.
bool RecogniseRaw(const ModelInferTensorInfo&, const std::vector<ModelInferTensorInfo>& outputs,
                  OutputLayout& layout) {
  if (outputs.size() != 3) return false;
  // The defaults are the whole answer here: raw kind, 17 keypoints, no suppression. The keypoint
  // count is not read from the shapes, so the 17-keypoint warning in ChooseOutputLayout cannot
  // arise for a raw model.
  layout = OutputLayout();
  return true;
}

// One row ties a kind to its recogniser and decoder. RecogniseLayout compares output_count before
// it calls recognise; DecodeLayout later finds the same row by kind, so each kind needs its own
// row.
struct LayoutEntry {
  OutputLayoutKind kind;
  const char* name;
  uint64_t output_count;
  LayoutRecogniser recognise;
  LayoutDecoder decode;
};

// Tried in order: the first that takes the outputs wins, so dense comes
// before post-suppression (see RecogniseLayout).
constexpr LayoutEntry kLayouts[] = {
    {OutputLayoutKind::kRaw, "raw", 3, RecogniseRaw, DecodeRawOutputs},
    {OutputLayoutKind::kDense, "dense", 1, RecogniseDense, DecodeDense},
    {OutputLayoutKind::kSuppressed, "suppressed", 1, RecogniseSuppressed, DecodeSuppressed},
    {OutputLayoutKind::kHeads, "heads", 6, RecogniseHeads, DecodeHeads},
};

// A null result means the kind has no row; LayoutName turns that into "unknown" and DecodeLayout
// into false.
const LayoutEntry* Find(OutputLayoutKind kind) {
  for (const LayoutEntry& entry : kLayouts)
    if (entry.kind == kind) return &entry;
  return nullptr;
}

// Keeps a model-supplied text to one short printable line.
std::string Printable(const std::string& text) {
  std::string out;
  // Line breaks and other unprintable bytes become '?', which keeps the message on one line. The
  // cast matters because isprint is undefined for negative char values. A text of 41 bytes gives
  // its first 40 and then "...".
  for (char c : text.substr(0, 40)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return text.size() > 40 ? out + "..." : out;
}

// Reads outputs[0] unchecked, so it needs at least one output; RecogniseLayout calls it for
// exactly one.
std::string Unplaced(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs) {
  std::ostringstream s;
  s << "pose output[0] " << outputs[0].name << " shape=" << ShapeText(outputs[0].shape)
    << " fits no output layout: dense needs (1, 5+3K, N) or (1, N, 5+3K)";
  int32_t height = 0;
  int32_t width = 0;
  bool planar = false;
  // InputSize must run first, since it fills width and height. An unreadable input and one whose
  // sides are not multiples of 32 both end as 0 and get the general wording below.
  const int64_t anchors = InputSize(input, height, width, planar) ? GridAnchorCount(width, height) : 0;
  if (anchors > 0) {
    s << " with N=" << anchors << " for the " << width << "x" << height << " input";
  } else {
    s << " with N from an input whose sides are multiples of 32";
  }
  s << ", post-suppression (1, M, 6+3K) with M<=" << kMaxSuppressedRows << "; K in 1.." << kMaxDecodedKeypoints;
  return s.str();
}

// Works only on the tail from `first`; earlier detections stay untouched. index_of runs parallel
// to that tail, so its entry i - first belongs to detection i.
void Suppress(std::vector<Detection>& detections, size_t first, const std::vector<uint32_t>& index_of, float iou) {
  std::vector<ScoredBox> boxes;
  boxes.reserve(detections.size() - first);
  for (size_t i = first; i < detections.size(); ++i) {
    const Detection& d = detections[i];
    boxes.push_back({d.x1, d.y1, d.x2, d.y2, d.score, index_of[i - first]});
  }
  const std::vector<size_t> kept = SuppressOverlaps(boxes, iou, kMaxKept);
  std::vector<Detection> survivors;
  survivors.reserve(kept.size());
  // Kept positions count from `first` and come in score order, not storage order, so survivors are
  // moved aside before the tail is cut. With first=2, five detections and kept {2, 0}, detections
  // 4 and 2 are saved, the vector shrinks to 2, and they are appended in that order.
  for (size_t k : kept) survivors.push_back(std::move(detections[first + k]));
  detections.resize(first);
  for (Detection& d : survivors) detections.push_back(std::move(d));
  if (log_sink::Enabled(vostrel::LogLevel::Info))
    log_sink::Info("pose detections after suppression: " + std::to_string(detections.size()));
}

}  // namespace

const char* LayoutName(OutputLayoutKind kind) {
  const LayoutEntry* entry = Find(kind);
  return entry ? entry->name : "unknown";
}

std::string DescribeLayout(const OutputLayout& layout) {
  std::ostringstream s;
  s << "pose output layout: " << LayoutName(layout.kind) << " keypoints=" << layout.keypoints << " nms_iou=";
  if (layout.suppress) {
    s << layout.nms_iou;
  } else {
    s << "off";
  }
  return s.str();
}

std::string ShapeText(const std::vector<int32_t>& shape) {
  std::ostringstream s;
  for (size_t i = 0; i < shape.size(); ++i) s << (i ? " " : "") << shape[i];
  return s.str();
}

std::string AcceptedLayouts() {
  std::string text;
  for (const LayoutEntry& entry : kLayouts) {
    if (!text.empty()) text += ", ";
    text += std::string(entry.name) + " (" + std::to_string(entry.output_count) +
            (entry.output_count == 1 ? " output)" : " outputs)");
  }
  return text;
}

// Looks at the count alone; RecogniseLayout can still refuse the shapes of a model that passes
// here.
bool AcceptsOutputCount(uint64_t count) {
  for (const LayoutEntry& entry : kLayouts)
    if (entry.output_count == count) return true;
  return false;
}

int64_t GridAnchorCount(int32_t input_w, int32_t input_h) {
  // Divisibility by 32 also covers strides 8 and 16, so the divisions below are exact. Zero
  // doubles as "no grid" for callers.
  if (input_w <= 0 || input_h <= 0 || input_w % 32 != 0 || input_h % 32 != 0) return 0;
  int64_t anchors = 0;
  // For 640x480 this adds 80*60, 40*30 and 20*15, giving 6300. The cast widens the product before
  // it can overflow an int.
  for (int s : kStrides) anchors += static_cast<int64_t>(input_w / s) * (input_h / s);
  return anchors;
}

bool InputSize(const ModelInferTensorInfo& input, int32_t& height, int32_t& width, bool& planar) {
  const std::vector<int32_t>& shape = input.shape;
  if (shape.size() != 4 || shape[0] != 1) return false;
  // With layout 0 the position of the 3 decides, and index 1 is tested first, so (1, 3, H, 3)
  // counts as planar. Layouts 1 and 2 settle the order by themselves.
  if (input.layout == 0 && shape[1] == 3) {
    planar = true;
  } else if (input.layout == 0 && shape[3] == 3) {
    planar = false;
  } else if (input.layout == 1) {
    planar = true;
  } else if (input.layout == 2) {
    planar = false;
  } else {
    return false;
  }
  height = planar ? shape[2] : shape[1];
  width = planar ? shape[3] : shape[2];
  // The sides are written before this test, so the caller must not use them when the result is
  // false.
  return height > 0 && width > 0;
}

bool RecogniseLayout(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                     OutputLayout& layout, std::string& problem) {
  for (const LayoutEntry& entry : kLayouts) {
    // A fresh candidate per row keeps anything a refusing recogniser wrote out of the next attempt
    // and out of `layout`.
    OutputLayout candidate;
    // Order settles ambiguous shapes. A 32x32 input has 16+4+1 = 21 anchors, so (1, 56, 21) is
    // dense with K=17, although it also reads as 56 suppressed rows with K=5.
    if (entry.output_count == outputs.size() && entry.recognise(input, outputs, candidate)) {
      layout = candidate;
      return true;
    }
  }
  // Three outputs never get this far, because the raw row takes them whatever their shapes.
  if (outputs.size() == 1) {
    problem = Unplaced(input, outputs);
  } else if (outputs.size() == 6) {
    problem = HeadsMismatch(input, outputs);
  } else {
    problem = "pose engine cannot place " + std::to_string(outputs.size()) + " outputs in any output layout";
  }
  return false;
}

bool ParseNmsIou(const std::string& text, float& iou) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  float value = 0.0f;
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  // from_chars skips no blanks itself, hence the trimming above, and ignores the locale, so the
  // decimal sign is always a point. It also refuses a leading plus sign.
  const std::from_chars_result parsed = std::from_chars(first, last, value);
  // Requiring the parse to stop at `last` refuses trailing text: " 0.45 " passes, "0.45x" does
  // not. `iou` is written only on success.
  if (begin == end || parsed.ec != std::errc() || parsed.ptr != last) return false;
  // NaN fails both comparisons.
  if (!(value > 0.0f && value <= 1.0f)) return false;
  iou = value;
  return true;
}

bool ChooseOutputLayout(const ModelInferEngine& engine, const ModelInferTensorInfo& input,
                        const std::vector<ModelInferTensorInfo>& outputs, OutputLayout& layout,
                        std::vector<std::string>& warnings, std::string& problem) {
  // Everything is built in this local, so a failure at any step leaves the caller's `layout` and
  // `warnings` as they were.
  OutputLayout chosen;
  if (!RecogniseLayout(input, outputs, chosen, problem)) return false;
  std::string value;
  const int status = engine.GetModelMetadata(kNmsIouKey, &value);
  if (status == MODEL_INFER_SUCCESS) {
    if (!ParseNmsIou(value, chosen.nms_iou)) {
      problem = std::string("pose model metadata ") + kNmsIouKey + " must be a number in (0, 1], got \"" +
                Printable(value) + "\"";
      return false;
    }
    // This overrides the layout's own default, so even rows already suppressed in the graph go
    // through Suppress again.
    chosen.suppress = true;
  } else if (status != MODEL_INFER_ERROR_TENSOR_NOT_FOUND) {
    problem = std::string("failed to query pose model metadata ") + kNmsIouKey + ": " + ModelInferStatusMessage(status);
    return false;
  }

  if (chosen.keypoints != 17) {
    warnings.push_back("warning: pose model has " + std::to_string(chosen.keypoints) +
                       " keypoints, not the 17 COCO keypoints: posture classification is refused");
  }
  if (!UsesBuiltInQuantisation(chosen)) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      const DataType type = outputs[i].type;
      if (!outputs[i].has_quant && (type == UINT8 || type == INT8 || type == INT32)) {
        warnings.push_back("warning: pose output[" + std::to_string(i) +
                           "] is an integer tensor without quantisation parameters: its values are used as they are");
      }
    }
  }
  layout = chosen;
  return true;
}

bool UsesBuiltInQuantisation(const OutputLayout& layout) { return layout.kind == OutputLayoutKind::kRaw; }

bool DecodeLayout(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                  const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                  std::vector<Detection>& detections) {
  const LayoutEntry* entry = Find(layout.kind);
  if (entry == nullptr) return false;
  // Marks where this frame's detections begin, so suppression never compares them with ones the
  // caller already held.
  const size_t first = detections.size();
  std::vector<uint32_t> index_of;
  if (!entry->decode(layout, output_infos, outputs, image_info, conf_thresh, detections, index_of)) return false;
  if (layout.suppress) Suppress(detections, first, index_of, layout.nms_iou);
  return true;
}

}  // namespace yolo_pose_engine
