// What the runtime checks and asks of an ONNX graph before a backend sees it.
#ifndef VOSTREL_RUNTIME_ONNX_GRAPH_H
#define VOSTREL_RUNTIME_ONNX_GRAPH_H

#include <cstdint>

#include <onnx/onnx_pb.h>

namespace modelinfer {

// True for the standard operator set ("" and "ai.onnx" name the same domain).
inline bool IsDefaultDomain(const onnx::NodeProto& node) {
  return node.domain().empty() || node.domain() == "ai.onnx";
}

// Backends trust a graph's structure: OpenCV's importer reads a weight by its
// dims and looks a node's inputs up by name without checking either. Checks,
// in the model's graph and every subgraph of its nodes (If, Loop, Scan, ...):
// - every tensor (initializer, or tensor attribute of a node such as a
//   Constant's value) has dims in 0..2^31-1 with at most 2^31-1 elements,
//   a known element type, and holds exactly that many values: raw_data of
//   elements x element bytes, or as many typed values, never both; no
//   external data and no sparse tensors;
// - every node of a standard operator fits that operator's schema at the
//   opset the model imports: input and output counts, an empty name only for
//   an omitted optional input or output, attribute names and types; the
//   windows of convolutions and poolings (group, strides, dilations,
//   kernel_shape at least 1, pads at least 0);
// - every node input (empty names aside) names a graph input, an initializer
//   or an output of an earlier node (of this graph or, in a subgraph, of an
//   enclosing one before the node that holds it); every graph output names
//   one of those too;
// - no name is defined twice in one graph (an initializer may repeat a graph
//   input's name, as older files list weights as inputs).
// Ensures: true when all hold.
// The schema checks are libonnx's own (OpSchema::Verify); the rest cannot be
// onnx::checker::check_model (or check_graph) of the libonnx the runtime
// links (1.12), which refuses models that run today and passes some that
// must not reach a backend: it refuses an ir_version above its own 8 (what
// current exporters write), graph outputs without a shape, deprecated
// operators such as Upsample that OpenCV's importer runs, and names of the
// standard domain it does not know; it passes a raw_data shorter than its
// dims, multiplies dims in int64 without a bound (2^40 x 2^40 wraps to 0
// elements) and takes external data with a path of "../" (python3-onnx
// 1.12, the same C++ checker, shows each of these).
bool CheckModelGraph(const onnx::ModelProto& model);

// ONNX's own shape inference, strict, on a copy of `model`: a graph whose
// operators it finds inconsistent (an axis out of range, shapes that do not
// fit, an element type an operator does not take) is refused, and every
// intermediate value whose shape it works out must fit `max_tensor_bytes`:
// a few bytes of graph can otherwise ask a backend for gigabytes.
// Operators it does not know are skipped. Requires: CheckModelGraph(model).
// Ensures: true when both hold.
bool CheckInferredShapes(const onnx::ModelProto& model, uint64_t max_tensor_bytes);

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_ONNX_GRAPH_H
