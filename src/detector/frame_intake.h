// Frame intake: a host's frame, checked and turned into the three-channel
// blue-green-red image the pose engine letterboxes.
#ifndef VOSTREL_FRAME_INTAKE_H
#define VOSTREL_FRAME_INTAKE_H

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "vostrel/frame.h"

// Both return 0 with `image` set, or -3 for an unacceptable frame with
// `reason` saying why (written as a line on standard error only where the
// packed path has always printed one, and for an unknown pixel format). A
// frame already in BGR is used in place (`image` refers to the host's buffer,
// valid during the call only); any other is converted once into `working`,
// which `image` then refers to.

// Packed rows of `channels` (1 grey, 3 BGR, 4 BGRA) interleaved bytes.
int TakePackedFrame(const uint8_t* data, int height, int width, int channels, cv::Mat& working, cv::Mat& image,
                    std::string& reason);

// A described frame: strides, any PixelFormat.
int TakeFrame(const vostrel::FrameView& frame, cv::Mat& working, cv::Mat& image, std::string& reason);

#endif  // VOSTREL_FRAME_INTAKE_H
