// The memory layout of a host's frame, checked once for every stage that
// reads or writes its pixels (intake, drawing).
#ifndef VOSTREL_COMMON_FRAME_GEOMETRY_H
#define VOSTREL_COMMON_FRAME_GEOMETRY_H

#include <cstdint>
#include <string>

#include "vostrel/frame.h"

namespace frame_geometry {

enum class Check {
  kOk,
  kBadFrame,   // null data, a size below 1, a stride (or chroma stride) that cannot hold a row, planes beyond
               // the address arithmetic (a stride times the rows, luma and a chroma plane after it together
               // above INT64_MAX bytes), odd NV12/NV21 sizes
  kBadFormat,  // a format outside PixelFormat
};

// Where the planes of a checked frame are.
struct Planes {
  int64_t pixel_bytes = 0;  // of the first plane: 1, 3 or 4
  int64_t stride = 0;       // of the first plane, resolved (never 0)
  bool semi_planar = false; // NV12 / NV21: `chroma` holds height / 2 rows of width / 2 pairs
  const uint8_t* chroma = nullptr;
  int64_t chroma_stride = 0;
};

// Bytes per pixel of the first plane; 0 for a value outside the enumeration.
int64_t PixelBytes(vostrel::PixelFormat format);

// The data pointer and the size, as every frame must have them.
// ensures: kOk, or kBadFrame with `reason` saying why.
Check CheckData(const uint8_t* data, int64_t height, int64_t width, std::string& reason);

// ensures: kOk with `planes` set, or why the frame cannot be used, in
// `reason` too (`planes` then unspecified). Checks the sizes, not the memory
// behind the pointers.
Check Resolve(const vostrel::FrameView& frame, Planes& planes, std::string& reason);

}  // namespace frame_geometry

#endif  // VOSTREL_COMMON_FRAME_GEOMETRY_H
