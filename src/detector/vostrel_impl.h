// Private state of one Vostrel instance.
#ifndef VOSTREL_VOSTREL_IMPL_H
#define VOSTREL_VOSTREL_IMPL_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/log_sink.h"
#include "engine/model_infer_engine.h"
#include "engine/yolo_pose_engine.h"
#include "posture/hyper_parameters.h"
#include "tracking/KptTracker.h"
#include "vostrel/error.h"
#include "vostrel/smoothing.h"

struct VostrelImpl {
  std::shared_ptr<ModelInferEngine> engine;
  ModelInferTensorInfo input_info;
  std::vector<ModelInferTensorInfo> output_infos;
  // How the outputs are decoded, settled by init from their shapes.
  yolo_pose_engine::OutputLayout layout;
  std::shared_ptr<BBoxTracker> tracker;
  // Owned: init deletes the block it replaces, teardown deletes it and nulls
  // the pointer; null before init and after teardown.
  VostrelHyperParameters* shared_params = nullptr;
  // The three-channel conversion of a frame that is not BGR already. Kept
  // between calls only so that a stream of equal-sized frames reuses one
  // allocation; its content is never read after the call that wrote it.
  cv::Mat working_image;
  // Tensor storage reused by the engine from frame to frame, for the same reason.
  yolo_pose_engine::RunBuffers run_buffers;
  // Where this instance's lines go: its host callback or VOSTREL_LOG.
  log_sink::Route log;
  // Runtime settings for every later init, in the order first set.
  std::vector<std::pair<std::string, std::string>> runtime_options;
  // Why the last recording call failed; kind None after a success.
  vostrel::LastError last_error;
  // Keypoint smoothing, kept across init and teardown; its filter states
  // live on the tracker's tracks.
  vostrel::KeypointSmoothing smoothing;
  // Whether the line "smoothing without tracking" stands for the current
  // settings, so that it is said once each time that combination arises.
  bool smoothing_idle_noted = false;
  // Accepted frames so far: the smoothing filter's clock.
  int64_t frames = 0;
};

#endif  // VOSTREL_VOSTREL_IMPL_H
