// What the OpenCV backend does to a prepared graph before OpenCV 4.6's
// importer reads it: refuse what the importer cannot survive, and rewrite
// what it runs slowly.
#ifndef VOSTREL_RUNTIME_OPENCV_GRAPH_H
#define VOSTREL_RUNTIME_OPENCV_GRAPH_H

#include <onnx/onnx_pb.h>

namespace modelinfer {

// The importer wires a layer only to inputs that other layers produce and
// drops constant ones it does not fold itself; a layer left without inputs
// reads past them. Trying about 80 common operators with constant inputs found
// ArgMax and ArgMin reading a constant, and Equal, Greater and Less reading
// only constants, to dereference null (the others are refused cleanly).
// It also divides by a convolution's input channels per group and kernel
// size, which it reads from the weights.
// Ensures: false when a node of those operators reads only constants
// (initializers, Constant outputs, or results of nodes that read only
// constants), or a Conv or ConvTranspose has constant weights with a
// dimension of 0.
bool OpenCvCanImport(const onnx::GraphProto& graph);

// OpenCV 4.6 runs Mul(x, Sigmoid(x)) as two layers over the whole tensor but
// fuses its own Swish layer into the convolution before it. Rewrites every
// Mul(x, Sigmoid(x)) (either operand order) whose Sigmoid result feeds
// nothing else into Swish(x). Swish is not an ONNX operator at the opsets we
// load, so the result is for OpenCV only.
// Ensures: the number of rewritten pairs (0: `graph` unchanged).
int FuseSilu(onnx::GraphProto* graph);

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_OPENCV_GRAPH_H
