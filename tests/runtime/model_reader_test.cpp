// The model reader on its own, for what no backend can show: OpenCV DNN cannot
// load subgraphs at all, and a graph let through with a raised budget would
// make a backend allocate gigabytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "onnx_model.h"

namespace {

std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir == nullptr ? "" : dir) + "/fixtures/" + name + ".onnx";
}

// The reader's status for a fixture, with the default limits.
int Read(const char* fixture) {
  modelinfer::PreparedModel model;
  return modelinfer::PrepareModel(FixturePath(fixture), modelinfer::ModelLimits(), &model);
}

TEST(Runtime_ModelReader, SubgraphsReadOuterValuesDefinedBeforeTheirNode) {
  const struct {
    const char* fixture;
    int status;
  } cases[] = {
      {"if_reads_outer_value", MODEL_INFER_SUCCESS},
      // Defined in the outer graph, but by a node after the If.
      {"if_reads_later_value", MODEL_INFER_ERROR_MODEL_INVALID},
      {"if_reads_nothing", MODEL_INFER_ERROR_MODEL_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(Read(c.fixture), c.status);
  }
}

TEST(Runtime_ModelReader, IntermediateTensorsCountAgainstTheTensorBudget) {
  // An unused Expand to 300000 x 3 x 32 x 32 floats (3 686 400 000 bytes);
  // its declared inputs and outputs are small.
  const struct {
    uint64_t max_tensor_bytes;
    int status;
  } cases[] = {
      {modelinfer::ModelLimits().max_tensor_bytes, MODEL_INFER_ERROR_MODEL_INVALID},
      {3686400000u - 1, MODEL_INFER_ERROR_MODEL_INVALID},
      {3686400000u, MODEL_INFER_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_tensor_bytes);
    modelinfer::ModelLimits limits;
    limits.max_tensor_bytes = c.max_tensor_bytes;
    modelinfer::PreparedModel model;
    EXPECT_EQ(modelinfer::PrepareModel(FixturePath("expand_beyond_budget"), limits, &model), c.status);
  }
}

// ONNX's shape inference would crash on a Conv whose weights have another
// rank than its input; the reader must refuse that and still read the valid
// forms, weights given or computed.
TEST(Runtime_ModelReader, ConvolutionWeightsOfAnotherRankAreRefusedWithoutCrashing) {
  const struct {
    const char* fixture;
    int status;
  } cases[] = {
      {"conv_without_kernel_shape", MODEL_INFER_SUCCESS},
      {"conv_without_kernel_shape_computed_weights", MODEL_INFER_SUCCESS},
      {"conv_rank_mismatch", MODEL_INFER_ERROR_MODEL_INVALID},
      // Inference cannot see these weights' rank; the backend is left to refuse them.
      {"conv_rank_mismatch_computed_weights", MODEL_INFER_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(Read(c.fixture), c.status);
  }
}

TEST(Runtime_ModelReader, StandardOperatorsNeedAnOpsetThatHasThem) {
  EXPECT_EQ(Read("opset_version_zero"), MODEL_INFER_ERROR_MODEL_INVALID);
}

// A weighted layer is integer when its weights come through a
// DequantizeLinear; the share is told when the layers differ.
TEST(Runtime_ModelReader, PrecisionCountsTheWeightedLayersOfEachKind) {
  const struct {
    const char* fixture;
    const char* precision;
  } cases[] = {
      {"pose_nchw_float", "float32"},
      {"twin_int8", "int8"},
      {"twin_partly_int8", "int8 for 1 of 3 weighted layers, float32 for the rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    modelinfer::PreparedModel model;
    ASSERT_EQ(modelinfer::PrepareModel(FixturePath(c.fixture), modelinfer::ModelLimits(), &model), 0);
    EXPECT_EQ(model.precision, c.precision);
  }
}

}  // namespace
