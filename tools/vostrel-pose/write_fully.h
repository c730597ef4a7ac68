// Opening and whole writes of output files.
#ifndef VOSTREL_POSE_WRITE_FULLY_H
#define VOSTREL_POSE_WRITE_FULLY_H

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace vostrel_pose {

// Writes all of `bytes` to `fd`, going on after short writes and signals.
// ensures: 0 when everything was written, else the errno of the write that
// failed.
int WriteFully(int fd, const std::string& bytes);
int WriteFully(int fd, const void* data, size_t size);

// open(2) for writing that does not wait: a pipe without a reader fails at
// once (ENXIO) instead of blocking until one comes. The descriptor blocks
// as usual afterwards.
// ensures: the descriptor, or -1 with errno set.
int OpenForWriting(const std::string& path, int flags, mode_t mode = 0644);

// strerror, but naming the pipe without a reader that OpenForWriting refuses.
std::string OpenErrorText(int error);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_WRITE_FULLY_H
