// Private state of one Vostrel instance.
#ifndef VOSTREL_VOSTREL_IMPL_H
#define VOSTREL_VOSTREL_IMPL_H

#include <memory>
#include <vector>

#include "engine/model_infer_engine.h"
#include "posture/hyper_parameters.h"
#include "tracking/KptTracker.h"

struct VostrelImpl {
  std::shared_ptr<ModelInferEngine> engine;
  ModelInferTensorInfo input_info;
  std::vector<ModelInferTensorInfo> output_infos;
  std::shared_ptr<BBoxTracker> tracker;
  VostrelHyperParameters* shared_params = nullptr;  // owned; null before init and after teardown
};

#endif  // VOSTREL_VOSTREL_IMPL_H
