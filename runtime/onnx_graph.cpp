#include "onnx_graph.h"

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

namespace modelinfer {
namespace {

using onnx::TensorProto;

constexpr uint64_t kMaxElements = INT32_MAX;  // as for inputs and outputs
// Protobuf refuses deeper messages anyway; bounds the recursion on its own.
constexpr int kMaxGraphDepth = 64;

// Bytes per element as raw_data stores it; 0 for strings and unknown types.
uint64_t RawElementBytes(int type) {
  switch (type) {
    case TensorProto::UINT8:
    case TensorProto::INT8:
    case TensorProto::BOOL: return 1;
    case TensorProto::UINT16:
    case TensorProto::INT16:
    case TensorProto::FLOAT16:
    case TensorProto::BFLOAT16: return 2;
    case TensorProto::FLOAT:
    case TensorProto::INT32:
    case TensorProto::UINT32: return 4;
    case TensorProto::INT64:
    case TensorProto::DOUBLE:
    case TensorProto::UINT64:
    case TensorProto::COMPLEX64: return 8;
    case TensorProto::COMPLEX128: return 16;
    default: return 0;
  }
}

// Typed values held for a tensor of `type` (in the one field that type
// uses), and the number of such values per element; values_per_element 0
// for an unknown type.
struct TypedValues {
  uint64_t held = 0;
  uint64_t values_per_element = 0;
};

TypedValues TypedValuesOf(const TensorProto& t) {
  switch (t.data_type()) {
    case TensorProto::FLOAT: return {static_cast<uint64_t>(t.float_data_size()), 1};
    case TensorProto::COMPLEX64: return {static_cast<uint64_t>(t.float_data_size()), 2};
    case TensorProto::UINT8:
    case TensorProto::INT8:
    case TensorProto::BOOL:
    case TensorProto::UINT16:
    case TensorProto::INT16:
    case TensorProto::INT32:
    case TensorProto::FLOAT16:
    case TensorProto::BFLOAT16: return {static_cast<uint64_t>(t.int32_data_size()), 1};
    case TensorProto::INT64: return {static_cast<uint64_t>(t.int64_data_size()), 1};
    case TensorProto::UINT32:
    case TensorProto::UINT64: return {static_cast<uint64_t>(t.uint64_data_size()), 1};
    case TensorProto::DOUBLE: return {static_cast<uint64_t>(t.double_data_size()), 1};
    case TensorProto::COMPLEX128: return {static_cast<uint64_t>(t.double_data_size()), 2};
    case TensorProto::STRING: return {static_cast<uint64_t>(t.string_data_size()), 1};
    default: return {0, 0};
  }
}

// Element count of `t`'s dims; false when a dim is negative or too large or
// the count exceeds the limit.
bool ElementCountOf(const TensorProto& t, uint64_t* count) {
  bool empty = false;
  for (int64_t d : t.dims()) {
    if (d < 0 || d > INT32_MAX) return false;
    empty = empty || d == 0;
  }
  *count = empty ? 0 : 1;
  if (empty) return true;
  for (int64_t d : t.dims()) {
    *count *= static_cast<uint64_t>(d);  // both factors below 2^32: no wrap
    if (*count > kMaxElements) return false;
  }
  return true;
}

bool IsExternal(const TensorProto& t) {
  return t.data_location() == TensorProto::EXTERNAL || t.external_data_size() > 0;
}

bool CheckTensor(const TensorProto& t) {
  if (IsExternal(t)) return false;
  uint64_t count = 0;
  if (!ElementCountOf(t, &count)) return false;
  const TypedValues typed = TypedValuesOf(t);
  if (typed.values_per_element == 0) return false;
  if (t.has_raw_data()) {
    const uint64_t element_bytes = RawElementBytes(t.data_type());
    return element_bytes != 0 && typed.held == 0 && t.raw_data().size() == count * element_bytes;
  }
  return typed.held == count * typed.values_per_element;
}

// Operator set version the model imports per domain ("" for the standard one).
using Opsets = std::map<std::string, int64_t>;

Opsets ImportedOpsets(const onnx::ModelProto& model) {
  Opsets opsets;
  for (const onnx::OperatorSetIdProto& opset : model.opset_import()) {
    opsets[opset.domain() == "ai.onnx" ? "" : opset.domain()] = opset.version();
  }
  return opsets;
}

// A node of a known operator against its schema: input and output counts,
// an empty name only where the operator's input or output is optional,
// attribute names and types. Operators the schemas do not know (other
// domains, or deprecated ones) are left to the backend.
bool MatchesSchema(const onnx::NodeProto& node, const Opsets& opsets) {
  const std::string domain = IsDefaultDomain(node) ? "" : node.domain();
  const auto imported = opsets.find(domain);
  if (imported == opsets.end()) return !domain.empty();  // standard operators need their opset
  if (imported->second > INT32_MAX) return false;
  const onnx::OpSchema* schema =
      onnx::OpSchemaRegistry::Schema(node.op_type(), static_cast<int>(imported->second), domain);
  if (schema == nullptr) {
    // A standard operator used below the opset that brought it in (or with
    // an opset of 0) has no schema to check it against, and OpenCV's importer
    // runs it whatever the opset says: refused. Names the standard set never
    // had are left to the backend.
    return !domain.empty() || onnx::OpSchemaRegistry::Schema(node.op_type(), INT32_MAX, domain) == nullptr;
  }
  if (schema->Deprecated()) return true;
  try {
    schema->Verify(node);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Convolution and pooling windows: backends divide by these (OpenCV takes a
// group of 0 to SIGFPE), so each must be at least 1, and pads at least 0, as
// the operators define them. Shape inference does not check all of them.
bool WindowAttributesInRange(const onnx::NodeProto& node) {
  static const std::unordered_set<std::string> kWindowed = {
      "Conv", "ConvTranspose", "ConvInteger", "QLinearConv", "MaxPool", "AveragePool", "LpPool", "MaxUnpool"};
  if (!IsDefaultDomain(node) || kWindowed.count(node.op_type()) == 0) return true;
  for (const onnx::AttributeProto& attr : node.attribute()) {
    const std::string& name = attr.name();
    const int64_t least = name == "pads" ? 0 : 1;
    if (name == "group" && attr.i() < least) return false;
    if (name == "strides" || name == "dilations" || name == "kernel_shape" || name == "pads") {
      for (int64_t value : attr.ints()) {
        if (value < least) return false;
      }
    }
  }
  return true;
}

// Names defined so far in one graph, over those of the graphs around it.
class Scope {
 public:
  explicit Scope(const Scope* outer) : outer_(outer) {}

  bool Defines(const std::string& name) const {
    for (const Scope* s = this; s != nullptr; s = s->outer_) {
      if (s->names_.count(name) != 0) return true;
    }
    return false;
  }
  // False when this graph already defines `name`.
  bool Add(const std::string& name) { return names_.insert(name).second; }

 private:
  const Scope* outer_;
  std::unordered_set<std::string> names_;
};

bool CheckGraphIn(const onnx::GraphProto& graph, const Opsets& opsets, const Scope* outer, int depth);

bool CheckAttribute(const onnx::AttributeProto& attr, const Opsets& opsets, const Scope& scope, int depth) {
  if (attr.has_sparse_tensor() || attr.sparse_tensors_size() > 0) return false;
  if (attr.has_t() && !CheckTensor(attr.t())) return false;
  for (const TensorProto& t : attr.tensors()) {
    if (!CheckTensor(t)) return false;
  }
  if (attr.has_g() && !CheckGraphIn(attr.g(), opsets, &scope, depth + 1)) return false;
  for (const onnx::GraphProto& g : attr.graphs()) {
    if (!CheckGraphIn(g, opsets, &scope, depth + 1)) return false;
  }
  return true;
}

// Graph inputs and initializers: the names every node may read.
bool DefineGraphSources(const onnx::GraphProto& graph, Scope* scope) {
  for (const onnx::ValueInfoProto& input : graph.input()) {
    if (input.name().empty() || !scope->Add(input.name())) return false;
  }
  std::unordered_set<std::string> initializers;
  for (const TensorProto& t : graph.initializer()) {
    if (t.name().empty() || !initializers.insert(t.name()).second || !CheckTensor(t)) return false;
    scope->Add(t.name());  // may repeat a graph input's name
  }
  return true;
}

// A node fits its operator, reads only what exists before it, and defines
// each name once.
bool CheckNode(const onnx::NodeProto& node, const Opsets& opsets, Scope* scope, int depth) {
  if (!MatchesSchema(node, opsets) || !WindowAttributesInRange(node)) return false;
  for (const onnx::AttributeProto& attr : node.attribute()) {
    if (!CheckAttribute(attr, opsets, *scope, depth)) return false;
  }
  for (const std::string& input : node.input()) {
    if (!input.empty() && !scope->Defines(input)) return false;
  }
  for (const std::string& output : node.output()) {
    if (!output.empty() && !scope->Add(output)) return false;
  }
  return true;
}

bool CheckGraphIn(const onnx::GraphProto& graph, const Opsets& opsets, const Scope* outer, int depth) {
  if (depth > kMaxGraphDepth || graph.sparse_initializer_size() > 0) return false;
  Scope scope(outer);
  if (!DefineGraphSources(graph, &scope)) return false;
  for (const onnx::NodeProto& node : graph.node()) {
    if (!CheckNode(node, opsets, &scope, depth)) return false;
  }
  for (const onnx::ValueInfoProto& output : graph.output()) {
    if (!scope.Defines(output.name())) return false;
  }
  return true;
}

// Elements x element bytes of a fully known tensor type within `max_bytes`;
// true for anything whose shape or element size is not known.
bool FitsBudget(const onnx::TypeProto& type, uint64_t max_bytes) {
  if (!type.has_tensor_type() || !type.tensor_type().has_shape()) return true;
  const uint64_t element_bytes = RawElementBytes(type.tensor_type().elem_type());
  if (element_bytes == 0) return true;
  const auto& dims = type.tensor_type().shape().dim();
  for (const onnx::TensorShapeProto_Dimension& d : dims) {
    if (!d.has_dim_value()) return true;
    if (d.dim_value() < 0) return false;
    if (d.dim_value() == 0) return true;
  }
  const uint64_t max_elements = max_bytes / element_bytes;
  uint64_t count = 1;
  for (const onnx::TensorShapeProto_Dimension& d : dims) {
    const uint64_t value = static_cast<uint64_t>(d.dim_value());
    if (value > max_elements / count) return false;
    count *= value;
  }
  return true;
}

// ONNX's Conv shape inference (1.12) takes the kernel's rank from the
// weights and indexes the input's dims by it without comparing the two: a
// rank-3 input with rank-4 weights and no kernel_shape reads past the input's
// dims inside libonnx (SIGSEGV, or SIGFPE). On the copy that is inferred,
// such a node gets the kernel_shape its weights give when they are an
// initializer or a Constant (inference then checks it against the input's
// rank and refuses a mismatch); weights computed in the graph reach it
// through a node inference does not know, which leaves this Conv's output
// shape open rather than risk the crash.
constexpr const char* kUnshapedDomain = "vostrel.shape_guard";

int KernelWeightsInput(const onnx::NodeProto& node) {
  if (!IsDefaultDomain(node)) return -1;
  if (node.op_type() == "Conv" || node.op_type() == "ConvInteger") return 1;
  if (node.op_type() == "QLinearConv") return 3;
  return -1;
}

bool HasAttribute(const onnx::NodeProto& node, const std::string& name) {
  for (const onnx::AttributeProto& attr : node.attribute()) {
    if (attr.name() == name) return true;
  }
  return false;
}

// Dims of the tensors that are known before inference, by name.
using Weights = std::map<std::string, std::vector<int64_t>>;

std::vector<int64_t> DimsOf(const onnx::TensorProto& t) { return {t.dims().begin(), t.dims().end()}; }

void GuardKernelRanks(onnx::GraphProto* graph, Weights weights) {
  for (const onnx::TensorProto& t : graph->initializer()) weights[t.name()] = DimsOf(t);
  google::protobuf::RepeatedPtrField<onnx::NodeProto> guarded;
  for (onnx::NodeProto& node : *graph->mutable_node()) {
    for (onnx::AttributeProto& attr : *node.mutable_attribute()) {
      if (attr.has_g()) GuardKernelRanks(attr.mutable_g(), weights);
      for (onnx::GraphProto& g : *attr.mutable_graphs()) GuardKernelRanks(&g, weights);
    }
    if (IsDefaultDomain(node) && node.op_type() == "Constant" && node.output_size() == 1) {
      for (const onnx::AttributeProto& attr : node.attribute()) {
        if (attr.name() == "value" && attr.has_t()) weights[node.output(0)] = DimsOf(attr.t());
      }
    }
    const int w = KernelWeightsInput(node);
    if (w >= 0 && w < node.input_size() && !node.input(w).empty() && !HasAttribute(node, "kernel_shape")) {
      const auto known = weights.find(node.input(w));
      if (known != weights.end()) {
        onnx::AttributeProto* kernel = node.add_attribute();
        kernel->set_name("kernel_shape");
        kernel->set_type(onnx::AttributeProto::INTS);
        for (size_t d = 2; d < known->second.size(); ++d) kernel->add_ints(known->second[d]);
      } else {
        onnx::NodeProto* hide = guarded.Add();
        hide->set_op_type("Unshaped");
        hide->set_domain(kUnshapedDomain);
        hide->add_input(node.input(w));
        hide->add_output(node.input(w) + "/unshaped");
        node.set_input(w, hide->output(0));
      }
    }
    guarded.Add()->Swap(&node);
  }
  graph->mutable_node()->Swap(&guarded);
}

}  // namespace

bool CheckInferredShapes(const onnx::ModelProto& model, uint64_t max_tensor_bytes) {
  onnx::ModelProto inferred = model;  // the backends get the graph as written
  GuardKernelRanks(inferred.mutable_graph(), {});
  onnx::OperatorSetIdProto* guard_opset = inferred.add_opset_import();
  guard_opset->set_domain(kUnshapedDomain);
  guard_opset->set_version(1);
  try {
    onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(),
                                       onnx::ShapeInferenceOptions(/*check_type=*/true, /*strict_mode=*/1));
  } catch (const std::exception&) {
    return false;
  }
  for (const onnx::ValueInfoProto& value : inferred.graph().value_info()) {
    if (!FitsBudget(value.type(), max_tensor_bytes)) return false;
  }
  return true;
}

bool CheckModelGraph(const onnx::ModelProto& model) {
  return CheckGraphIn(model.graph(), ImportedOpsets(model), nullptr, 0);
}

}  // namespace modelinfer
