// Graph rewrite for OpenCV DNN: x * Sigmoid(x) as one Swish node.
#ifndef VOSTREL_RUNTIME_SILU_FUSION_H
#define VOSTREL_RUNTIME_SILU_FUSION_H

#include <string>

namespace modelinfer {

// OpenCV 4.6 runs Mul(x, Sigmoid(x)) as two layers over the whole tensor but
// fuses its own Swish layer into the convolution before it. Rewrites every
// Mul(x, Sigmoid(x)) (either operand order) of the serialised ONNX model
// `onnx` whose Sigmoid result feeds nothing else into Swish(x). Swish is not
// an ONNX operator at the opsets we load, so the result is for OpenCV only.
// Ensures: the number of rewritten pairs, with the rewritten model in
// *rewritten; 0 when there is nothing to rewrite (also when the bytes do not
// parse).
int FuseSiluForOpenCv(const std::string& onnx, std::string* rewritten);

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_SILU_FUSION_H
