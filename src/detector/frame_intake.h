// Frame intake: a host's frame, checked and turned into the three-channel
// blue-green-red image the pose engine letterboxes.
#ifndef VOSTREL_FRAME_INTAKE_H
#define VOSTREL_FRAME_INTAKE_H

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "vostrel/frame.h"

// Both return 0 with `image` set, or -3 for an unacceptable frame with
// `reason` saying why (written as a line on standard error only where the
// packed path has always printed one, and for an unknown pixel format). A
// frame already in BGR is used in place (`image` refers to the host's buffer,
// valid during the call only); any other is converted once into `working`,
// which `image` then refers to. `gate` is asked, with the frame's height and
// width, once the frame has passed its checks and before anything is
// converted: a non-zero answer is returned as it is, nothing converted.
using FrameGate = std::function<int(int height, int width)>;

// Packed rows of `channels` (1 grey, 3 BGR, 4 BGRA) interleaved bytes.
int TakePackedFrame(const uint8_t* data, int height, int width, int channels, const FrameGate& gate,
                    cv::Mat& working, cv::Mat& image, std::string& reason);

// A described frame: strides, any PixelFormat. The planes must lie within
// the address arithmetic: a stride times the rows, and for NV12 / NV21 with
// the chroma plane after the luma plane the two planes together, at most
// INT64_MAX bytes.
int TakeFrame(const vostrel::FrameView& frame, const FrameGate& gate, cv::Mat& working, cv::Mat& image,
              std::string& reason);

#endif  // VOSTREL_FRAME_INTAKE_H
