#include "onnx_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <google/protobuf/stubs/logging.h>
#include <onnx/onnx_pb.h>

#include "onnx_graph.h"
#include "quiet_log.h"

namespace modelinfer {
namespace {

void DiscardProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// Protobuf reports some malformed input on stderr.
struct ProtobufLog {
  using Saved = google::protobuf::LogHandler*;
  static Saved Silence() { return google::protobuf::SetLogHandler(&DiscardProtobufLog); }
  static void Restore(Saved saved) { google::protobuf::SetLogHandler(saved); }
};

// Reads the whole file, refusing anything but a regular file no larger than
// `max_bytes`. Opened non-blocking so that a FIFO without a writer (or a
// device) cannot stall the caller before its type is known.
int ReadFile(const std::string& path, uint64_t max_bytes, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return MODEL_INFER_ERROR_IO;
  struct stat st {};
  int status = MODEL_INFER_SUCCESS;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    status = MODEL_INFER_ERROR_IO;
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    status = MODEL_INFER_ERROR_MODEL_INVALID;
  } else {
    bytes->clear();
    bytes->reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        status = MODEL_INFER_ERROR_IO;
        break;
      }
      bytes->append(buf, static_cast<size_t>(n));
      if (bytes->size() > max_bytes) {  // grew while being read
        status = MODEL_INFER_ERROR_MODEL_INVALID;
        break;
      }
    }
  }
  close(fd);
  return status;
}

// What to do about a dimension without a value past the first.
std::string SymbolicDimension(const char* role, const std::string& name, int axis,
                              const onnx::TensorShapeProto_Dimension& dim) {
  const std::string what = dim.has_dim_param() && !dim.dim_param().empty() ? "is symbolic (\"" + dim.dim_param() + "\")"
                                                                          : "has no size";
  return std::string(role) + " " + name + ": dimension " + std::to_string(axis) + " " + what +
         "; the runtime runs fixed sizes only (a symbolic first dimension is taken as 1): export the model with a "
         "fixed input size, or fix the dimension in the file (docs/models.md, Fixed sizes)";
}

// Fixed dimensions of a declared tensor; a symbolic first dimension becomes 1
// (in `type` too, so that every backend sees the same fixed graph). A
// symbolic dimension elsewhere is named in *refusal.
bool ReadShape(onnx::TypeProto* type, const char* role, const std::string& name, std::vector<int32_t>* shape,
               std::string* refusal) {
  if (!type->has_tensor_type() || !type->tensor_type().has_shape()) return false;
  onnx::TensorShapeProto* dims = type->mutable_tensor_type()->mutable_shape();
  if (dims->dim_size() == 0) return false;
  shape->clear();
  int64_t count = 1;
  for (int i = 0; i < dims->dim_size(); ++i) {
    onnx::TensorShapeProto_Dimension* dim = dims->mutable_dim(i);
    if (!dim->has_dim_value()) {
      if (i != 0) {
        *refusal = SymbolicDimension(role, name, i, *dim);
        return false;
      }
      dim->set_dim_value(1);
    }
    const int64_t value = dim->dim_value();
    if (value <= 0 || value > INT32_MAX) return false;
    count *= value;
    if (count > INT32_MAX) return false;  // element counts travel as int32
    shape->push_back(static_cast<int32_t>(value));
  }
  return true;
}

uint64_t ByteSize(const ModelInferTensorInfo& info) {
  return static_cast<uint64_t>(ElementCount(info.shape)) * DataTypeSize(info.type);
}

// A constant tensor by name: an initializer or the value of a Constant node.
const onnx::TensorProto* FindConstant(const onnx::GraphProto& graph, const std::string& name) {
  for (const onnx::TensorProto& t : graph.initializer()) {
    if (t.name() == name) return &t;
  }
  for (const onnx::NodeProto& node : graph.node()) {
    if (node.op_type() != "Constant" || node.output_size() != 1 || node.output(0) != name) continue;
    for (const onnx::AttributeProto& attr : node.attribute()) {
      if (attr.name() == "value" && attr.has_t()) return &attr.t();
    }
  }
  return nullptr;
}

bool IsScalar(const onnx::TensorProto& t) {
  for (int64_t d : t.dims()) {
    if (d != 1) return false;
  }
  return t.data_location() != onnx::TensorProto_DataLocation_EXTERNAL;
}

bool ScalarScale(const onnx::TensorProto& t, float* value) {
  if (!IsScalar(t) || t.data_type() != onnx::TensorProto_DataType_FLOAT) return false;
  if (t.float_data_size() == 1) {
    *value = t.float_data(0);
  } else if (t.float_data_size() == 0 && t.raw_data().size() == sizeof(float)) {
    std::memcpy(value, t.raw_data().data(), sizeof(float));
  } else {
    return false;
  }
  return std::isfinite(*value) && *value > 0.0f;
}

bool ScalarZeroPoint(const onnx::TensorProto& t, DataType* type, int32_t* value) {
  if (!IsScalar(t)) return false;
  if (t.data_type() == onnx::TensorProto_DataType_UINT8) {
    *type = UINT8;
  } else if (t.data_type() == onnx::TensorProto_DataType_INT8) {
    *type = INT8;
  } else {
    return false;
  }
  if (t.int32_data_size() == 1) {
    *value = t.int32_data(0);
  } else if (t.int32_data_size() == 0 && t.raw_data().size() == 1) {
    const uint8_t byte = static_cast<uint8_t>(t.raw_data()[0]);
    *value = *type == UINT8 ? byte : static_cast<int8_t>(byte);
  } else {
    return false;
  }
  return *type == UINT8 ? (*value >= 0 && *value <= 255) : (*value >= -128 && *value <= 127);
}

// Declared inputs and outputs against the byte budgets; an output counts as
// the float tensor it is fetched as.
bool WithinBudgets(const PreparedModel& model, const ModelLimits& limits) {
  uint64_t total = 0;
  auto fits = [&](uint64_t bytes) {
    if (bytes > limits.max_tensor_bytes || bytes > limits.max_model_bytes - total) return false;
    total += bytes;
    return true;
  };
  for (const ModelInferTensorInfo& input : model.backend.inputs) {
    if (!fits(input.size)) return false;
  }
  for (size_t source : model.output_source) {
    if (!fits(model.backend.outputs[source].size)) return false;
  }
  return true;
}

// Fills `info` with the quantisation of the QuantizeLinear `node`.
int ReadQuantisation(const onnx::GraphProto& graph, const onnx::NodeProto& node, ModelInferTensorInfo* info) {
  if (node.input_size() < 2 || node.input_size() > 3) return MODEL_INFER_ERROR_MODEL_INVALID;
  const onnx::TensorProto* scale = FindConstant(graph, node.input(1));
  if (scale == nullptr || !ScalarScale(*scale, &info->scale)) return MODEL_INFER_ERROR_MODEL_INVALID;
  DataType type = UINT8;  // ONNX's default when no zero point is given
  int32_t zero_point = 0;
  if (node.input_size() == 3 && !node.input(2).empty()) {
    const onnx::TensorProto* zp = FindConstant(graph, node.input(2));
    if (zp == nullptr || !ScalarZeroPoint(*zp, &type, &zero_point)) return MODEL_INFER_ERROR_MODEL_INVALID;
  }
  if (info->type != type) return MODEL_INFER_ERROR_MODEL_INVALID;
  info->has_quant = true;
  info->zero_point = zero_point;
  return MODEL_INFER_SUCCESS;
}

int ParseModel(std::string* bytes, onnx::ModelProto* proto) {
  if (bytes->empty() || bytes->size() > static_cast<size_t>(INT_MAX)) return MODEL_INFER_ERROR_MODEL_INVALID;
  QuietLog<ProtobufLog> quiet;
  if (!proto->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return MODEL_INFER_ERROR_MODEL_INVALID;
  std::string().swap(*bytes);  // the parsed copy is all that is needed now
  return MODEL_INFER_SUCCESS;
}

// A model with a graph that backends can read safely (see CheckModelGraph).
int CheckModel(const onnx::ModelProto& proto) {
  if (!proto.has_graph() || proto.ir_version() <= 0) return MODEL_INFER_ERROR_MODEL_INVALID;
  const onnx::GraphProto& graph = proto.graph();
  if (graph.node_size() == 0 || graph.output_size() == 0) return MODEL_INFER_ERROR_MODEL_INVALID;
  return CheckModelGraph(proto) ? MODEL_INFER_SUCCESS : MODEL_INFER_ERROR_MODEL_INVALID;
}

// The graph inputs the caller feeds, in graph order; weights that older files
// also list as inputs are left out.
int ReadInputs(onnx::GraphProto* graph, std::vector<ModelInferTensorInfo>* inputs, std::string* refusal) {
  std::set<std::string> initializers;
  for (const onnx::TensorProto& t : graph->initializer()) initializers.insert(t.name());
  inputs->clear();
  for (onnx::ValueInfoProto& value : *graph->mutable_input()) {
    if (initializers.count(value.name()) != 0) continue;
    ModelInferTensorInfo info;
    info.name = value.name();
    if (!ReadShape(value.mutable_type(), "input", info.name, &info.shape, refusal)) return MODEL_INFER_ERROR_MODEL_INVALID;
    const int elem = value.type().tensor_type().elem_type();
    if (elem == onnx::TensorProto_DataType_FLOAT) {
      info.type = FLOAT32;
    } else if (elem == onnx::TensorProto_DataType_UINT8) {
      info.type = UINT8;
    } else {
      return MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE;
    }
    info.size = ByteSize(info);
    inputs->push_back(info);
  }
  return inputs->empty() ? MODEL_INFER_ERROR_MODEL_INVALID : MODEL_INFER_SUCCESS;
}

// Which node makes each value, and how many node inputs read it.
struct ValueUses {
  std::map<std::string, int> producer;
  std::map<std::string, int> consumers;
};

ValueUses UsesOf(const onnx::GraphProto& graph) {
  ValueUses uses;
  for (int n = 0; n < graph.node_size(); ++n) {
    for (const std::string& out : graph.node(n).output()) uses.producer[out] = n;
    for (const std::string& in : graph.node(n).input()) ++uses.consumers[in];
  }
  return uses;
}

// One declared output: what the engine reports, the float tensor it is made
// from, and the QuantizeLinear node that the front replaces (-1: none).
struct OutputPlan {
  ModelInferTensorInfo info;
  std::string source;
  int stripped_node = -1;
};

// A final QuantizeLinear output: reported as its integer type with the
// node's quantisation, computed from the node's float input.
int PlanQuantisedOutput(const onnx::GraphProto& graph, const onnx::NodeProto& node, int elem, OutputPlan* plan) {
  if (elem == onnx::TensorProto_DataType_INT8) {
    plan->info.type = INT8;
  } else if (elem == onnx::TensorProto_DataType_UINT8) {
    plan->info.type = UINT8;
  } else {
    return MODEL_INFER_ERROR_MODEL_INVALID;
  }
  const int status = ReadQuantisation(graph, node, &plan->info);
  if (status != MODEL_INFER_SUCCESS) return status;
  plan->source = node.input(0);
  return MODEL_INFER_SUCCESS;
}

int PlanOutput(const onnx::GraphProto& graph, const ValueUses& uses, onnx::ValueInfoProto* value, OutputPlan* plan,
               std::string* refusal) {
  plan->info.name = value->name();
  if (!ReadShape(value->mutable_type(), "output", plan->info.name, &plan->info.shape, refusal))
    return MODEL_INFER_ERROR_MODEL_INVALID;
  const int elem = value->type().tensor_type().elem_type();
  const auto made_by = uses.producer.find(value->name());
  const onnx::NodeProto* node = made_by == uses.producer.end() ? nullptr : &graph.node(made_by->second);
  if (node != nullptr && node->op_type() == "QuantizeLinear" && IsDefaultDomain(*node)) {
    const int status = PlanQuantisedOutput(graph, *node, elem, plan);
    if (status != MODEL_INFER_SUCCESS) return status;
    // Drop the node unless other nodes still read its result.
    if (uses.consumers.count(value->name()) == 0) plan->stripped_node = made_by->second;
  } else if (elem == onnx::TensorProto_DataType_FLOAT) {
    plan->info.type = FLOAT32;
    plan->source = value->name();
  } else {
    return MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE;
  }
  plan->info.size = ByteSize(plan->info);
  return MODEL_INFER_SUCCESS;
}

// The index of the float tensor `plan` is made from among those the backend
// fetches, added when new; outputs sharing one must agree on its shape.
int FetchSource(const OutputPlan& plan, std::vector<ModelInferTensorInfo>* fetched, size_t* index) {
  for (*index = 0; *index < fetched->size(); ++*index) {
    const ModelInferTensorInfo& known = (*fetched)[*index];
    if (known.name == plan.source) {
      return known.shape == plan.info.shape ? MODEL_INFER_SUCCESS : MODEL_INFER_ERROR_MODEL_INVALID;
    }
  }
  ModelInferTensorInfo source;
  source.name = plan.source;
  source.type = FLOAT32;
  source.shape = plan.info.shape;
  source.size = ByteSize(source);
  fetched->push_back(source);
  return MODEL_INFER_SUCCESS;
}

// The declared outputs in graph order, the float tensors the backend fetches
// for them, and the QuantizeLinear nodes to strip.
int ReadOutputs(onnx::GraphProto* graph, PreparedModel* model, std::set<int>* stripped_nodes) {
  const ValueUses uses = UsesOf(*graph);
  model->outputs.clear();
  model->output_source.clear();
  model->backend.outputs.clear();
  for (onnx::ValueInfoProto& value : *graph->mutable_output()) {
    OutputPlan plan;
    int status = PlanOutput(*graph, uses, &value, &plan, &model->refusal);
    if (status != MODEL_INFER_SUCCESS) return status;
    size_t index = 0;
    status = FetchSource(plan, &model->backend.outputs, &index);
    if (status != MODEL_INFER_SUCCESS) return status;
    if (plan.stripped_node >= 0) stripped_nodes->insert(plan.stripped_node);
    model->outputs.push_back(plan.info);
    model->output_source.push_back(index);
  }
  return MODEL_INFER_SUCCESS;
}

// The graph the backend loads ends at the float tensors it must fetch.
void RewriteForBackend(const std::vector<ModelInferTensorInfo>& fetched, const std::set<int>& stripped_nodes,
                       onnx::GraphProto* graph) {
  graph->clear_output();
  for (const ModelInferTensorInfo& tensor : fetched) {
    onnx::ValueInfoProto* value = graph->add_output();
    value->set_name(tensor.name);
    onnx::TypeProto_Tensor* type = value->mutable_type()->mutable_tensor_type();
    type->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    for (int32_t d : tensor.shape) type->mutable_shape()->add_dim()->set_dim_value(d);
  }
  if (stripped_nodes.empty()) return;
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (int n = 0; n < graph->node_size(); ++n) {
    if (stripped_nodes.count(n) == 0) *kept.Add() = graph->node(n);
  }
  graph->mutable_node()->Swap(&kept);
}

// A weighted layer computes in integers when it is one of the integer
// operators, or reads its weights through a DequantizeLinear (QDQ form);
// otherwise in the type of its constant weights.
std::string PrecisionOf(const onnx::GraphProto& graph) {
  const ValueUses uses = UsesOf(graph);
  int layers = 0, integer = 0, half = 0;
  for (const onnx::NodeProto& node : graph.node()) {
    const std::string& op = node.op_type();
    if (op == "QLinearConv" || op == "QLinearMatMul" || op == "ConvInteger" || op == "MatMulInteger") {
      ++layers;
      ++integer;
      continue;
    }
    if ((op != "Conv" && op != "ConvTranspose" && op != "MatMul" && op != "Gemm") || node.input_size() < 2) continue;
    const auto made_by = uses.producer.find(node.input(1));
    if (made_by != uses.producer.end() && graph.node(made_by->second).op_type() == "DequantizeLinear") {
      ++layers;
      ++integer;
      continue;
    }
    const onnx::TensorProto* weights = FindConstant(graph, node.input(1));
    if (weights == nullptr) continue;  // a product of two computed tensors weighs nothing
    ++layers;
    if (weights->data_type() == onnx::TensorProto_DataType_FLOAT16) ++half;
  }
  const int wide = layers - integer - half;
  if (integer == layers && layers > 0) return "int8";
  if (half == layers && layers > 0) return "float16";
  if (integer == 0 && half == 0) return "float32";
  const std::string of = " of " + std::to_string(layers) + " weighted layers";
  if (integer == 0) return "float16 for " + std::to_string(half) + of + ", float32 for the rest";
  return "int8 for " + std::to_string(integer) + of + ", " + (wide == 0 ? "float16" : half == 0 ? "float32" : "float") +
         " for the rest";
}

int Prepare(onnx::ModelProto* proto, const ModelLimits& limits, PreparedModel* model) {
  int status = CheckModel(*proto);
  if (status != MODEL_INFER_SUCCESS) return status;
  onnx::GraphProto* graph = proto->mutable_graph();
  status = ReadInputs(graph, &model->backend.inputs, &model->refusal);
  if (status != MODEL_INFER_SUCCESS) return status;
  std::set<int> stripped_nodes;
  status = ReadOutputs(graph, model, &stripped_nodes);
  if (status != MODEL_INFER_SUCCESS) return status;
  if (!WithinBudgets(*model, limits)) return MODEL_INFER_ERROR_MODEL_INVALID;
  // With the symbolic batch fixed, inference sees the shapes the backend will run.
  if (!CheckInferredShapes(*proto, limits.max_tensor_bytes)) return MODEL_INFER_ERROR_MODEL_INVALID;
  model->precision = PrecisionOf(*graph);
  RewriteForBackend(model->backend.outputs, stripped_nodes, graph);
  return proto->SerializeToString(&model->backend.onnx) ? MODEL_INFER_SUCCESS : MODEL_INFER_ERROR_MODEL_INVALID;
}

}  // namespace

int PrepareModel(const std::string& path, const ModelLimits& limits, PreparedModel* model) {
  std::string bytes;
  int status = ReadFile(path, limits.max_file_bytes, &bytes);
  if (status != MODEL_INFER_SUCCESS) return status;
  onnx::ModelProto proto;
  status = ParseModel(&bytes, &proto);
  if (status != MODEL_INFER_SUCCESS) return status;
  model->metadata.clear();
  for (const onnx::StringStringEntryProto& entry : proto.metadata_props())
    model->metadata.emplace_back(entry.key(), entry.value());
  return Prepare(&proto, limits, model);
}

}  // namespace modelinfer
