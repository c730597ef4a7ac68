// Model inspection for hosts and tools: the runtime's view of the model and
// the library's decisions about it, through the code init and Run use.
#include "vostrel/model_info.h"

#include <sstream>

#include "engine/layout_decoders.h"
#include "engine/model_infer_engine.h"
#include "engine/output_dequant.h"
#include "engine/output_layout.h"

namespace vostrel {
namespace {

// Flattens a runtime record into the report's own struct. The type is kept as a plain integer, so
// a value the runtime reports outside the supported set survives to be printed. Scale and zero
// point are copied even for an unquantised tensor; the quantised flag decides whether Describe
// shows them.
TensorSummary Summarise(const ModelInferTensorInfo& info) {
  TensorSummary t;
  t.name = info.name;
  t.shape = info.shape;
  t.type = static_cast<int32_t>(info.type);
  t.quantised = info.has_quant;
  t.scale = info.scale;
  t.zero_point = info.zero_point;
  return t;
}

// An unsupported type keeps its number, so the report shows what the runtime gave:
// DATA_TYPE_UNDEFINED reads "unsupported type 5".
std::string TypeName(int32_t type) {
  switch (type) {
    case FLOAT32: return "float32";
    case FLOAT16: return "float16";
    case UINT8: return "uint8";
    case INT8: return "int8";
    case INT32: return "int32";
    default: return "unsupported type " + std::to_string(type);
  }
}

// One tensor as text, shared by the report lines and the refusal messages. The shape is left out
// when empty: a float32 tensor named "images" without a shape reads "images: float32".
std::string Describe(const TensorSummary& t) {
  std::ostringstream s;
  s << t.name << ":";
  if (!t.shape.empty()) s << ' ' << yolo_pose_engine::ShapeText(t.shape);
  s << ' ' << TypeName(t.type);
  if (t.quantised) s << " quantised scale=" << t.scale << " zero_point=" << t.zero_point;
  return s.str();
}

// Device choice as init makes it, without its lines.
bool ChooseDevice(ModelInferEngine& engine) {
  // The status of SetRuntimeDevice is only informational, so the device read back decides. AUTO is
  // tried first and CPU is the fallback.
  for (ModelInferRuntimeDevice device : {AUTO, CPU}) {
    engine.SetRuntimeDevice(device);
    if (engine.GetRuntimeDevice() == device) return true;
  }
  return false;
}

// Why frames could not be fed to this input, or empty.
std::string InputProblem(const ModelInferTensorInfo& input, ModelInspection& inspection) {
  int32_t height = 0;
  int32_t width = 0;
  bool planar = true;
  // On failure the inspection's input fields are left as they were, so the width stays 0 and the
  // report omits its frame lines.
  if (!yolo_pose_engine::InputSize(input, height, width, planar))
    return "pose input " + Describe(Summarise(input)) + " is not (1, 3, H, W) or (1, H, W, 3)";
  // Stored before the size and type checks below, so a refused input still has its geometry in the
  // report, and OutputProblem can use it.
  inspection.input_height = height;
  inspection.input_width = width;
  inspection.input_planar = planar;
  inspection.input_float = input.type != UINT8;
  // The sides are widened to 64 bits before multiplying: 65536 x 65536 is 2^32, already too much
  // for a 32-bit product.
  if (static_cast<uint64_t>(height) * static_cast<uint64_t>(width) * 3 > yolo_pose_engine::kMaxTensorElements)
    return "pose input " + Describe(Summarise(input)) + " is too large";
  if (input.type != FLOAT32 && input.type != UINT8)
    return "pose input " + Describe(Summarise(input)) + " takes neither float32 nor uint8 values";
  return {};
}

// Why frames would fail at the outputs, or empty: what Run and the raw
// decoder check on every frame, checked once on the declared shapes.
std::string OutputProblem(const std::vector<ModelInferTensorInfo>& outputs, const yolo_pose_engine::OutputLayout& layout,
                          const ModelInspection& inspection) {
  // The first unreadable output ends the check, so the message names one tensor by index even when
  // several are bad.
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (DataTypeSize(outputs[i].type) == 0 || yolo_pose_engine::TensorElementCount(outputs[i].shape) == 0)
      return "pose output[" + std::to_string(i) + "] " + Describe(Summarise(outputs[i])) + " cannot be read";
  }
  bool named = false;
  // Only the raw layout gets this further check; the other kinds pass once every output is
  // readable. The call has to fill `named`, but nothing here reads it.
  if (layout.kind == yolo_pose_engine::OutputLayoutKind::kRaw &&
      !yolo_pose_engine::CheckRawOutputShapes(outputs, inspection.input_width, inspection.input_height, named)) {
    return "the three outputs do not fit the raw contract at the " + std::to_string(inspection.input_width) + "x" +
           std::to_string(inspection.input_height) +
           " input: box (1, 4R, N), cls (1, 1, N), kpt (1, 51, N) or transposed, N anchors of strides 8, 16, 32";
  }
  return {};
}

// Returns -1 so that a caller can refuse in one return statement. Fields filled earlier stay,
// which lets the report list the tensors read before the refusal.
int Refuse(ModelInspection& inspection, const std::string& problem) {
  inspection.usable = false;
  inspection.problem = problem;
  return -1;
}

// Matches the text stored from LayoutName, so the strings here must stay in step with it; a name
// not listed reads "none".
const char* LayoutText(const std::string& layout) {
  if (layout == "raw") return "raw (three outputs box_raw, cls_raw, kpt_raw over the anchors of strides 8, 16, 32)";
  if (layout == "dense") return "dense (one output (1, 5+3K, N) or (1, N, 5+3K), decoded in the graph)";
  if (layout == "suppressed") return "suppressed (one output (1, M, 6+3K), rows already suppressed in the graph)";
  if (layout == "heads")
    return "heads (six stride-4 heads center, box_scale, box_offset, kpt_heatmap, kpt_regress, kpt_offset, decoded "
           "by the library)";
  return "none";
}

}  // namespace

int inspect_model(const char* model_path, ModelInspection& inspection) {
  RuntimeModel runtime_model;
  return inspect_model(model_path, inspection, runtime_model);
}

// Both results are reset first, so a reused object does not gather tensors or warnings from an
// earlier model. Each failure leaves through Refuse with -1; 0 comes only from the end, with
// usable set.
int inspect_model(const char* model_path, ModelInspection& inspection, RuntimeModel& runtime_model) {
  inspection = ModelInspection();
  runtime_model = RuntimeModel();
  // Null has to be caught before the path is assigned to a std::string, which must not be given a
  // null pointer.
  if (model_path == nullptr || model_path[0] == '\0') return Refuse(inspection, "the model path is empty");
  inspection.model_path = model_path;

  ModelInferEngine engine;
  if (!ChooseDevice(engine)) return Refuse(inspection, "no usable runtime device on this board");
  // Has to precede Init, as the engine's calling order demands; the values are in R, G, B order.
  engine.SetPreprocessParams({123.675f, 116.28f, 103.53f}, {58.395f, 57.12f, 57.375f});
  const int status = engine.Init(inspection.model_path);
  if (status != 0) {
    std::string problem = std::string("the runtime refuses the model: ") + ModelInferStatusMessage(status);
    std::string why;
    // The engine's own words are added in brackets only when it has some; otherwise the status
    // text stands alone.
    if (engine.GetInitFailureReason(&why) == 0 && !why.empty()) problem += " (" + why + ")";
    return Refuse(inspection, problem);
  }

  ModelInferTensorInfo input;
  std::vector<ModelInferTensorInfo> outputs(engine.GetOutputCount());
  for (uint64_t i = 0; i < engine.GetInputCount(); ++i) {
    ModelInferTensorInfo info;
    if (engine.GetInputInfo(i, &info) != 0) return Refuse(inspection, "failed to query pose input metadata");
    inspection.inputs.push_back(Summarise(info));
    // Only input 0 is kept for the checks below. Further inputs are still listed, and the count
    // check then refuses the model.
    if (i == 0) input = info;
  }
  for (uint64_t i = 0; i < outputs.size(); ++i) {
    if (engine.GetOutputInfo(i, &outputs[i]) != 0)
      return Refuse(inspection, "failed to query pose output metadata " + std::to_string(i));
    inspection.outputs.push_back(Summarise(outputs[i]));
  }
  // Set once every tensor query has succeeded, so loaded without usable means that the runtime
  // took the model but a later check refused it.
  inspection.loaded = true;
  ModelInferRuntimeReport report;
  // A missing report is no reason to refuse: the strings stay empty and the description drops its
  // precision line.
  if (engine.GetRuntimeReport(&report) == 0) {
    runtime_model.model_file = report.model_file;
    runtime_model.precision = report.precision;
  }

  const bool outputs_fit = yolo_pose_engine::AcceptsOutputCount(outputs.size());
  if (inspection.inputs.size() != 1 || !outputs_fit) {
    return Refuse(inspection, "pose engine requires 1 input and 3 outputs, actual input=" +
                                  std::to_string(inspection.inputs.size()) + ", output=" +
                                  std::to_string(outputs.size()) +
                                  (outputs_fit ? "" : "; layouts accepted: " + yolo_pose_engine::AcceptedLayouts()));
  }
  // Held back until the layout is known, so that a model with a bad input still has its layout and
  // suppression reported. If the layout fails as well, that problem is the one returned.
  const std::string input_problem = InputProblem(input, inspection);

  yolo_pose_engine::OutputLayout layout;
  std::string problem;
  if (!yolo_pose_engine::ChooseOutputLayout(engine, input, outputs, layout, inspection.warnings, problem))
    return Refuse(inspection, problem);
  inspection.layout = yolo_pose_engine::LayoutName(layout.kind);
  inspection.keypoints = layout.keypoints;
  inspection.posture = layout.keypoints == 17;
  inspection.suppression = layout.suppress;
  inspection.nms_iou = layout.suppress ? layout.nms_iou : 0.0f;
  std::string value;
  // Only the presence of the key matters here; the text read into `value` is dropped, as the
  // threshold comes from the layout.
  inspection.nms_iou_from_model = engine.GetModelMetadata(yolo_pose_engine::kNmsIouKey, &value) == 0;

  if (!input_problem.empty()) return Refuse(inspection, input_problem);
  // Needs the input size that InputProblem stored and the chosen layout kind, so it runs after
  // both.
  const std::string output_problem = OutputProblem(outputs, layout, inspection);
  if (!output_problem.empty()) return Refuse(inspection, output_problem);
  inspection.usable = true;
  return 0;
}

std::string describe_model_inspection(const ModelInspection& inspection) {
  return describe_model_inspection(inspection, RuntimeModel());
}

// Each section appears only if the inspection got far enough to fill it. For an empty path just
// the model line and the "usable: no" line remain, plus any precision text passed in.
std::string describe_model_inspection(const ModelInspection& inspection, const RuntimeModel& runtime_model) {
  std::ostringstream s;
  s << "model: " << inspection.model_path << "\n";
  for (size_t i = 0; i < inspection.inputs.size(); ++i)
    s << "input[" << i << "] " << Describe(inspection.inputs[i]) << "\n";
  for (size_t i = 0; i < inspection.outputs.size(); ++i)
    s << "output[" << i << "] " << Describe(inspection.outputs[i]) << "\n";
  if (!runtime_model.precision.empty()) {
    s << "precision: " << runtime_model.precision;
    // The paths are compared as text; the note appears only when the backend runs a file other
    // than the one asked for.
    if (!runtime_model.model_file.empty() && runtime_model.model_file != inspection.model_path)
      s << " (the runtime's backend runs the model's float twin " << runtime_model.model_file << ")";
    s << "\n";
  }
  if (!inspection.layout.empty()) {
    s << "layout: " << LayoutText(inspection.layout) << ", " << inspection.keypoints << " keypoints per person\n";
  }
  if (inspection.input_width > 0) {
    s << "frames: letterboxed into " << inspection.input_width << "x" << inspection.input_height
      << " (aspect kept, centred, padding colour 114), RGB "
      << (inspection.input_planar ? "planes (NCHW)" : "interleaved (NHWC)") << " of "
      << (inspection.input_float ? "floats 0..1 (bytes / 255)" : "bytes 0..255") << "\n";
    s << "normalisation: none by the library; VOSTREL_MEAN and VOSTREL_STD go to the runtime, which records them "
         "without applying them\n";
  }
  if (!inspection.layout.empty()) {
    s << "suppression: ";
    // The flag is tested before the layout name, so a raw or heads model with suppression on shows
    // its threshold, not the "off" text.
    if (inspection.suppression) {
      s << "on, IoU above " << inspection.nms_iou
        << (inspection.nms_iou_from_model ? " (the model's vostrel.nms_iou)" : " (the layout's default)") << "\n";
    } else if (inspection.layout == "raw") {
      s << "off (the raw contract is decoded without it; the model key vostrel.nms_iou turns it on)\n";
    } else if (inspection.layout == "heads") {
      s << "off (one person per centre peak; the model key vostrel.nms_iou turns it on)\n";
    } else {
      s << "off (the rows are already suppressed)\n";
    }
    s << "posture: "
      << (inspection.posture ? "available" : "refused (it needs the 17 COCO keypoints)") << "\n";
  }
  for (const std::string& warning : inspection.warnings) s << warning << "\n";
  if (inspection.usable) {
    s << "usable: yes\n";
  } else {
    s << "usable: no: " << inspection.problem << "\n";
  }
  return s.str();
}

}  // namespace vostrel
