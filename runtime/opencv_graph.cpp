/*
 * Prepares a parsed ONNX graph for OpenCV's importer. One function walks the nodes once, tracking
 * which names hold constants, and refuses graphs the importer cannot take. The other rewrites x *
 * Sigmoid(x) as a single Swish node, editing the graph in place.
 */
#include "opencv_graph.h"

#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "onnx_graph.h"

namespace modelinfer {

namespace {

// Whether a convolution's weights, when they are a constant tensor, have a
// dimension of 0: the importer divides by the input channels per group and
// the kernel size it reads from them (SIGFPE).
bool EmptyConvolutionWeights(const onnx::NodeProto& node, const std::map<std::string, const onnx::TensorProto*>& tensors) {
  if (!IsDefaultDomain(node) || (node.op_type() != "Conv" && node.op_type() != "ConvTranspose")) return false;
  if (node.input_size() < 2) return false;
  const auto weights = tensors.find(node.input(1));
  // Weights computed by another node have no known shape here and are let through. Known
  // dimensions {16, 0, 3, 3} are reported as empty.
  if (weights == tensors.end()) return false;
  for (int64_t d : weights->second->dims()) {
    if (d == 0) return true;
  }
  return false;
}

}  // namespace

// Relies on ONNX's rule that nodes come after the producers of their inputs, so one forward pass
// is enough. `constants` holds every name computable without graph inputs, while `tensors` holds
// only those whose dimensions can be read directly.
bool OpenCvCanImport(const onnx::GraphProto& graph) {
  static const std::unordered_set<std::string> kNeedLayerInput = {"ArgMax", "ArgMin", "Equal", "Greater", "Less"};
  std::unordered_set<std::string> constants;
  std::map<std::string, const onnx::TensorProto*> tensors;  // initializers and Constant values
  for (const onnx::TensorProto& t : graph.initializer()) {
    constants.insert(t.name());
    tensors[t.name()] = &t;
  }
  for (const onnx::NodeProto& node : graph.node()) {
    if (EmptyConvolutionWeights(node, tensors)) return false;
    if (IsDefaultDomain(node) && node.op_type() == "Constant" && node.output_size() == 1) {
      for (const onnx::AttributeProto& attr : node.attribute()) {
        if (attr.name() == "value" && attr.has_t()) tensors[node.output(0)] = &attr.t();
      }
    }
    bool only_constants = true;
    for (const std::string& input : node.input()) {
      // An empty name marks an omitted optional input and does not count against the node.
      if (!input.empty() && constants.count(input) == 0) only_constants = false;
    }
    if (only_constants && IsDefaultDomain(node) && kNeedLayerInput.count(node.op_type()) != 0) return false;
    // Constness spreads through chains: a Constant feeding an Add makes the sum constant, so an
    // ArgMax on that sum is refused.
    if (only_constants) constants.insert(node.output().begin(), node.output().end());
  }
  return true;
}

int FuseSilu(onnx::GraphProto* graph) {
  std::map<std::string, int> uses;
  for (const onnx::NodeProto& node : graph->node()) {
    for (const std::string& in : node.input()) ++uses[in];
  }
  // A graph output counts as a use, so a Sigmoid whose result the caller reads is kept.
  for (const onnx::ValueInfoProto& out : graph->output()) ++uses[out.name()];
  std::map<std::string, int> sigmoid_of;  // Sigmoid output -> node index
  for (int n = 0; n < graph->node_size(); ++n) {
    const onnx::NodeProto& node = graph->node(n);
    if (IsDefaultDomain(node) && node.op_type() == "Sigmoid" && node.input_size() == 1 && node.output_size() == 1) {
      sigmoid_of[node.output(0)] = n;
    }
  }

  std::set<int> dropped;
  int fused = 0;
  for (int n = 0; n < graph->node_size(); ++n) {
    onnx::NodeProto* node = graph->mutable_node(n);
    if (node->op_type() != "Mul" || node->input_size() != 2 || !IsDefaultDomain(*node)) {
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      const std::string& x = node->input(side);
      const auto sig = sigmoid_of.find(node->input(1 - side));
      // Either operand may be the Sigmoid. With s = Sigmoid(a), both Mul(a, s) and Mul(s, a)
      // become Swish(a), provided s has no other use and the remaining operand is a itself.
      if (sig == sigmoid_of.end() || uses[sig->first] != 1 || graph->node(sig->second).input(0) != x) continue;
      dropped.insert(sig->second);
      // x refers into the node's input list, so it is copied before clear_input(). The output name
      // stays, and consumers need no change.
      const std::string input = x;
      node->set_op_type("Swish");
      node->clear_input();
      node->add_input(input);
      node->clear_attribute();
      ++fused;
      break;
    }
  }
  if (fused == 0) return 0;
  // Removal waits until here because sigmoid_of and dropped hold indices into the original node
  // order.
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (int n = 0; n < graph->node_size(); ++n) {
    if (dropped.count(n) == 0) *kept.Add() = graph->node(n);
  }
  graph->mutable_node()->Swap(&kept);
  return fused;
}

}  // namespace modelinfer
