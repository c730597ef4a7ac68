// Threads of this process, read from /proc/self/task.
#ifndef VOSTREL_TESTS_THREAD_COUNT_H
#define VOSTREL_TESTS_THREAD_COUNT_H

#include <dirent.h>

inline int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

#endif  // VOSTREL_TESTS_THREAD_COUNT_H
