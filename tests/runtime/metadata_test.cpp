// Model metadata entries read through the real runtime.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "engine/model_infer_engine.h"

namespace {

// With VOSTREL_MODEL_DIR unset the path starts at "/fixtures/", so the load fails on a missing
// file; building a std::string from the null pointer itself would be undefined behaviour.
std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir == nullptr ? "" : dir) + "/fixtures/" + name + ".onnx";
}

TEST(Runtime_Metadata, EntriesOfTheLoadedModel) {
  ModelInferEngine engine;
  std::string value = "unchanged";
  EXPECT_EQ(engine.GetModelMetadata("vostrel.nms_iou", &value), MODEL_INFER_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(engine.Init(FixturePath("with_metadata")), 0);
  EXPECT_EQ(engine.GetModelMetadata("vostrel.nms_iou", &value), 0);
  EXPECT_EQ(value, "0.45");
  EXPECT_EQ(engine.GetModelMetadata("author", &value), 0);
  EXPECT_EQ(value, "vostrel tests");
  value = "unchanged";
  // The key is a prefix of the stored "vostrel.nms_iou", so this shows that lookup needs the whole
  // key. The reset of value just before makes a write on failure visible.
  EXPECT_EQ(engine.GetModelMetadata("vostrel.nms", &value), MODEL_INFER_ERROR_TENSOR_NOT_FOUND);
  EXPECT_EQ(value, "unchanged");
  EXPECT_EQ(engine.GetModelMetadata("author", nullptr), MODEL_INFER_ERROR_INVALID_ARGUMENT);

  // Another model replaces the entries; a failed load drops them.
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  EXPECT_EQ(engine.GetModelMetadata("vostrel.nms_iou", &value), MODEL_INFER_ERROR_TENSOR_NOT_FOUND);
  ASSERT_EQ(engine.Init(FixturePath("with_metadata")), 0);
  EXPECT_NE(engine.Init(FixturePath("no_such_model")), 0);
  // NOT_INITIALIZED, not TENSOR_NOT_FOUND: after the failed Init the engine holds no model at all.
  EXPECT_EQ(engine.GetModelMetadata("vostrel.nms_iou", &value), MODEL_INFER_ERROR_NOT_INITIALIZED);
}

}  // namespace
