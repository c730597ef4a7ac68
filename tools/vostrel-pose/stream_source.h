// Network streams (--url) and GStreamer pipelines (--gst-pipeline): inputs
// that only these options create; no file name is ever read as one.
#ifndef VOSTREL_POSE_STREAM_SOURCE_H
#define VOSTREL_POSE_STREAM_SOURCE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_source.h"
#include "options.h"
#include "stream_text.h"

namespace vostrel_pose {

struct StreamRequest {
  InputKind kind = InputKind::kUrl;  // kUrl or kPipeline
  std::string text;       // the URL or the pipeline, as given
  int ordinal = 0;        // position among the inputs of the same kind, from 0
  double timeout_s = 10;  // longest wait for the stream to open and for each frame
};

// Before the first stream is opened, while no reader runs: FFmpeg is to
// check the certificate of every TLS server a --url stream reaches (https,
// also after a redirect), unless OPENCV_FFMPEG_CAPTURE_OPTIONS already says
// how with its own tls_verify.
void PrepareStreams(const std::vector<InputEntry>& inputs);

// True once a stop signal has arrived; a stream stops waiting then.
using StopRequested = std::function<bool()>;

// Opens the stream on a reader thread of its own and waits up to the
// timeout for it to open. Frames are read ahead by that thread, at most a
// couple of them; a frame that does not arrive within the timeout ends the
// input as stalled.
// ensures: null with `error` set when the stream cannot be opened, does not
// answer in time, or a stop signal came first.
std::unique_ptr<FrameSource> OpenStreamSource(const StreamRequest& request, int64_t every, WarningSink warn,
                                              StopRequested stop, std::string& error);

// Waits up to `limit` for the reader threads of streams already closed; a
// reader blocked inside its video back end (a stalled pipeline) may never
// return.
// ensures: true when none is left running. The process must then not run
// its static destructors under a live reader: end it with _exit.
bool WaitForStreamReaders(std::chrono::milliseconds limit);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_STREAM_SOURCE_H
