// The pose model's output layouts: which one a model has (settled once, at
// init, from the output count and shapes and the suppression key), and the
// decoding of one frame's outputs through it.
#ifndef VOSTREL_OUTPUT_LAYOUT_H
#define VOSTREL_OUTPUT_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model_infer_engine.h"

namespace yolo_pose_engine {

struct Detection;
struct ImageInfo;

enum class OutputLayoutKind : int32_t {
  kRaw = 0,         // three outputs box_raw, cls_raw, kpt_raw over the anchor grid
  kDense = 1,       // one output (1, 5 + 3K, N) or (1, N, 5 + 3K), decoded in the graph
  kSuppressed = 2,  // one output (1, M, 6 + 3K), rows already suppressed in the graph
  kHeads = 3,       // six stride-4 heads of a centre-point network, decoded here (heads_layout.h)
};

// Suppression threshold when the model declares none, and the model
// metadata key that declares one.
constexpr float kDefaultNmsIou = 0.7f;
constexpr const char* kNmsIouKey = "vostrel.nms_iou";
// Rows a post-suppression output may have at most.
constexpr int32_t kMaxSuppressedRows = 1000;

// How a model's outputs are decoded. The default is the raw contract with
// its 17 keypoints and no suppression.
struct OutputLayout {
  OutputLayoutKind kind = OutputLayoutKind::kRaw;
  int32_t keypoints = 17;    // K, from the output shape
  bool suppress = false;     // greedy overlap suppression after decoding
  float nms_iou = kDefaultNmsIou;
};

// "raw", "dense", "suppressed" or "heads".
const char* LayoutName(OutputLayoutKind kind);

// The init line telling how a model other than a plain raw-contract one is
// decoded: "pose output layout: dense keypoints=17 nms_iou=0.7" (nms_iou=off
// without suppression).
std::string DescribeLayout(const OutputLayout& layout);

// A tensor shape as the lines print it: "1 3 640 640" ("" for no dims).
std::string ShapeText(const std::vector<int32_t>& shape);

// Whether some layout takes a model with this many outputs.
bool AcceptsOutputCount(uint64_t count);

// The layouts and their output counts, from the table:
// "raw (3 outputs), dense (1 output), suppressed (1 output), heads (6 outputs)".
std::string AcceptedLayouts();

// The network input's height, width and channel order as Preprocess reads
// them from the record; false when the record gives none (shape not
// (1, 3, H, W) / (1, H, W, 3) by `layout`, or a side not positive).
bool InputSize(const ModelInferTensorInfo& input, int32_t& height, int32_t& width, bool& planar);

// Places the outputs in a layout by count and shapes alone.
// requires: the records as the runtime reports them.
// ensures: true with `layout` set (keypoints, and the suppression default of
//   the layout); false with `problem` a one-line message naming the shape
//   that fits no layout. A shape that fits the dense layout at this input
//   size is dense even when it would also read as post-suppression rows.
bool RecogniseLayout(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                     OutputLayout& layout, std::string& problem);

// The value of the suppression key: a number in (0, 1], nothing after it
// but blanks. False for anything else.
bool ParseNmsIou(const std::string& text, float& iou);

// RecogniseLayout, then the suppression key read from the loaded model: a
// valid value turns suppression on with that threshold in every layout.
// ensures: true with `layout` set and `warnings` holding one line per thing
//   worth telling (posture refused for K != 17, integer outputs without
//   quantisation parameters outside the raw contract); false with `problem`.
bool ChooseOutputLayout(const ModelInferEngine& engine, const ModelInferTensorInfo& input,
                        const std::vector<ModelInferTensorInfo>& outputs, OutputLayout& layout,
                        std::vector<std::string>& warnings, std::string& problem);

// Whether integer outputs without quantisation parameters take the built-in
// constants of their position (K_OUT_ZP / K_OUT_SCALE): only in the raw
// contract, whose three outputs they were measured for. Elsewhere such
// values are used as they are (zero point 0, scale 1).
bool UsesBuiltInQuantisation(const OutputLayout& layout);

// Decodes dequantised outputs through `layout`, then suppresses overlaps
// when the layout asks for it. Detections are appended to `detections` in
// score order; false, with nothing appended, for outputs that do not fit.
bool DecodeLayout(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                  const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                  std::vector<Detection>& detections);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_OUTPUT_LAYOUT_H
