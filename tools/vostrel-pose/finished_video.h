// Whether a finished video file was written whole.
#ifndef VOSTREL_POSE_FINISHED_VIDEO_H
#define VOSTREL_POSE_FINISHED_VIDEO_H

#include <cstdint>
#include <string>

namespace vostrel_pose {

// VideoWriter reports no failed write, and FFmpeg rewrites a file's header
// in place at the end even when its tail was lost (a full disk, a size
// limit), so the header alone proves nothing. The container's own sizes do:
// RIFF chunks (.avi), top-level boxes with a "moov" (.mp4, .m4v, .mov), or
// the EBML header and a Segment of known size (.mkv) must account for
// exactly the file's length.
// A whole file must then also report `frames` frames.
// requires: `extension` is one of those, lower case, with its dot; `path`
// in the form FFmpeg reads as a plain file.
// ensures: empty when the file is whole, or is a pipe or socket (which
// cannot be read back); else the reason it is not.
std::string CheckFinishedVideo(const std::string& path, const std::string& extension, int64_t frames);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_FINISHED_VIDEO_H
