// Which shared libraries this process has mapped, read from /proc/self/maps.
#ifndef VOSTREL_TESTS_MAPPED_FILES_H
#define VOSTREL_TESTS_MAPPED_FILES_H

#include <fstream>
#include <string>
#include <vector>

// Mapped files whose file name starts with `prefix`, each path once.
inline std::vector<std::string> MappedFiles(const std::string& prefix) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const size_t base = path.rfind('/') + 1;
    if (path.compare(base, prefix.size(), prefix) == 0 && (found.empty() || found.back() != path)) {
      found.push_back(path);
    }
  }
  return found;
}

// The folder of a path, with its trailing slash.
inline std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

#endif  // VOSTREL_TESTS_MAPPED_FILES_H
