// Whole writes to a file descriptor.
#ifndef VOSTREL_POSE_WRITE_FULLY_H
#define VOSTREL_POSE_WRITE_FULLY_H

#include <string>

namespace vostrel_pose {

// Writes all of `bytes` to `fd`, going on after short writes and signals.
// ensures: 0 when everything was written, else the errno of the write that
// failed.
int WriteFully(int fd, const std::string& bytes);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_WRITE_FULLY_H
