// Threads of this process, read from /proc/self/task.
#ifndef VOSTREL_TESTS_THREAD_COUNT_H
#define VOSTREL_TESTS_THREAD_COUNT_H

#include <dirent.h>

#include <chrono>
#include <thread>

inline int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// The count once it is `expected`, else the last one read after about five
// seconds. A thread whose join has returned can still be listed for a moment
// (for long under qemu-user), so a count that should have dropped is read
// this way; a thread that really stays still fails the comparison.
inline int ThreadCountSettled(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int count = ThreadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = ThreadCount();
  }
  return count;
}

#endif  // VOSTREL_TESTS_THREAD_COUNT_H
