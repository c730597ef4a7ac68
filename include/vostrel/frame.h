// A camera frame as it comes from a capture or decoding pipeline: rows with a
// stride, in one of the pixel formats below. `Vostrel::inference` takes it
// as it is and converts it once into its own three-channel working image, so
// a host needs no copy or conversion of its own.
//
// Example, a V4L2 or decoder NV12 buffer with 2048-byte rows:
//   vostrel::FrameView frame;
//   frame.data = buffer;              // the luma plane
//   frame.height = 1080;
//   frame.width = 1920;
//   frame.stride = 2048;
//   frame.format = vostrel::PixelFormat::NV12;
//   frame.chroma = chroma_plane;      // or null: right after the luma rows
//   int rc = detector.inference(frame, result, /*classify_posture=*/false);
#ifndef VOSTREL_FRAME_H
#define VOSTREL_FRAME_H

#include <cstdint>

namespace vostrel {

// 8 bits per value in every format.
enum class PixelFormat : int32_t {
  BGR = 0,   // 3 bytes per pixel: blue, green, red (the packed path's 3 channels)
  BGRA = 1,  // 4 bytes: blue, green, red, a fourth value that is ignored
  GRAY = 2,  // 1 byte: grey level
  RGB = 3,   // 3 bytes: red, green, blue
  RGBA = 4,  // 4 bytes: red, green, blue, ignored
  NV12 = 5,  // a luma plane (1 byte per pixel) and a half-size chroma plane of U, V pairs
  NV21 = 6,  // as NV12 with V, U pairs
};

// Describes a host-owned frame; the library only reads it, only during the
// `inference` call it is passed to.
//
// Row r of the first plane starts at data + r * stride. For NV12 / NV21 the
// first plane is luma, height x width bytes; the chroma plane holds
// height / 2 rows of width bytes (width / 2 pairs), row r starting at
// chroma + r * chroma_stride. Both sizes must then be even: 4:2:0 chroma has
// no sample for a half pixel.
struct FrameView {
  const uint8_t* data = nullptr;  // first row of the frame (of the luma plane for NV12 / NV21)
  int32_t height = 0;             // rows
  int32_t width = 0;              // pixels per row
  int64_t stride = 0;             // bytes from one row to the next; 0: packed rows
  PixelFormat format = PixelFormat::BGR;
  // NV12 / NV21 only. Null: the chroma plane follows the luma plane directly
  // (data + height * stride), as in a single contiguous buffer.
  const uint8_t* chroma = nullptr;
  int64_t chroma_stride = 0;  // bytes from one chroma row to the next; 0: the same as `stride`
};

}  // namespace vostrel

#endif  // VOSTREL_FRAME_H
