/*
 * Turns a frame's pointer, size and strides into checked plane positions, without reading a pixel.
 * Resolve runs CheckData first, because the stride arithmetic divides by the row count and needs
 * at least one row; the format, the first plane's stride and, for NV12 and NV21, the chroma plane
 * follow. The first check that fails puts its text in the caller's reason and ends the call, which
 * can leave the planes partly filled. Nothing is kept between calls.
 */
#include "common/frame_geometry.h"

#include <limits>
#include <utility>

namespace frame_geometry {

namespace {

// The stride actually meant (0: packed), or -1 when it cannot hold a row or
// when `rows` such rows would not fit in the address arithmetic.
int64_t ResolveStride(int64_t stride, int64_t row_bytes, int64_t rows) {
  const int64_t resolved = stride == 0 ? row_bytes : stride;
  // A negative stride ends here too, since row_bytes is positive, so -1 can only mean refusal. For
  // 640 BGR pixels (1920 bytes a row), stride 0 becomes 1920, 2048 is kept and 1900 is refused.
  if (resolved < row_bytes) return -1;
  // Dividing the limit, rather than multiplying stride by rows, keeps the test itself from
  // overflowing.
  if (resolved > std::numeric_limits<int64_t>::max() / rows) return -1;
  return resolved;
}

Check Refuse(Check check, std::string& reason, std::string text) {
  reason = std::move(text);
  return check;
}

std::string SizeText(int64_t height, int64_t width) { return std::to_string(height) + " x " + std::to_string(width); }

// Too small for a row, or too large to address `rows` of them.
std::string StrideText(const char* which, int64_t stride, int64_t rows, int64_t row_bytes) {
  return std::string(which) + " " + std::to_string(stride) + " does not fit " + std::to_string(rows) +
         " rows of " + std::to_string(row_bytes) + " bytes";
}

}  // namespace

int64_t PixelBytes(vostrel::PixelFormat format) {
  using vostrel::PixelFormat;
  switch (format) {
    case PixelFormat::GRAY:
    case PixelFormat::NV12:
    case PixelFormat::NV21: return 1;
    case PixelFormat::BGR:
    case PixelFormat::RGB: return 3;
    case PixelFormat::BGRA:
    case PixelFormat::RGBA: return 4;
  }
  // Reached by a number cast to PixelFormat that matches no enumerator; Resolve reports the 0 as
  // kBadFormat.
  return 0;
}

Check CheckData(const uint8_t* data, int64_t height, int64_t width, std::string& reason) {
  if (data == nullptr) return Refuse(Check::kBadFrame, reason, "frame data is null");
  if (height < 1 || width < 1) {
    return Refuse(Check::kBadFrame, reason, "frame size must be at least 1 x 1, got " + SizeText(height, width));
  }
  return Check::kOk;
}

Check Resolve(const vostrel::FrameView& frame, Planes& planes, std::string& reason) {
  if (CheckData(frame.data, frame.height, frame.width, reason) != Check::kOk) return Check::kBadFrame;
  planes.pixel_bytes = PixelBytes(frame.format);
  if (planes.pixel_bytes == 0) {
    return Refuse(Check::kBadFormat, reason,
                  "unsupported pixel format: " + std::to_string(static_cast<int32_t>(frame.format)));
  }
  const int64_t row_bytes = frame.width * planes.pixel_bytes;
  planes.stride = ResolveStride(frame.stride, row_bytes, frame.height);
  if (planes.stride < 0) return Refuse(Check::kBadFrame, reason, StrideText("stride", frame.stride, frame.height, row_bytes));
  planes.semi_planar = frame.format == vostrel::PixelFormat::NV12 || frame.format == vostrel::PixelFormat::NV21;
  if (!planes.semi_planar) return Check::kOk;
  // 4:2:0 chroma covers pixel pairs in both directions.
  if (frame.height % 2 != 0 || frame.width % 2 != 0) {
    return Refuse(Check::kBadFrame, reason,
                  "NV12 and NV21 frames need an even size, got " + SizeText(frame.height, frame.width));
  }
  const int64_t chroma_rows = frame.height / 2;
  // An unset chroma stride follows the resolved luma stride, padding included: luma rows 704 bytes
  // apart give chroma rows 704 apart. A chroma row needs frame.width bytes, being width / 2 pairs
  // of two bytes.
  planes.chroma_stride =
      ResolveStride(frame.chroma_stride == 0 ? planes.stride : frame.chroma_stride, frame.width, chroma_rows);
  if (planes.chroma_stride < 0) {
    return Refuse(Check::kBadFrame, reason, StrideText("chroma stride", frame.chroma_stride, chroma_rows, frame.width));
  }
  // Chroma right after the luma rows: both planes together must still be
  // addressable from the first byte.
  const int64_t luma_bytes = frame.height * planes.stride;
  // Cannot go negative: ResolveStride has already bounded height times stride.
  const int64_t room = std::numeric_limits<int64_t>::max() - luma_bytes;
  // Only a chroma plane placed behind the luma shares its address range; one with its own pointer
  // needs no joint check.
  if (frame.chroma == nullptr && chroma_rows * planes.chroma_stride > room) {
    return Refuse(Check::kBadFrame, reason,
                  "a chroma plane of " + std::to_string(chroma_rows) + " x " + std::to_string(planes.chroma_stride) +
                      " bytes after " + std::to_string(luma_bytes) +
                      " bytes of luma does not fit the address arithmetic");
  }
  // With 480 luma rows of stride 640, the implied chroma starts at byte 307200.
  planes.chroma = frame.chroma ? frame.chroma : frame.data + luma_bytes;
  return Check::kOk;
}

}  // namespace frame_geometry
