// The model reader on its own, for what no backend shows: OpenCV DNN cannot
// load subgraphs at all, so their scoping rules are checked here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "onnx_model.h"

namespace {

std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir == nullptr ? "" : dir) + "/fixtures/" + name + ".onnx";
}

TEST(Runtime_ModelReader, subgraphsReadOuterValuesDefinedBeforeTheirNode) {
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
    modelinfer::PreparedModel model;
    EXPECT_EQ(modelinfer::PrepareModel(FixturePath(c.fixture), modelinfer::ModelLimits(), &model), c.status);
  }
}

}  // namespace
