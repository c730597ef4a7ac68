/*
 * Each source gets a stem on first sight and keeps it, so later calls ignore `name` and two
 * sources never share a stem.
 */
#include "annotated_names.h"

#include <cstdio>
#include <filesystem>

namespace vostrel_lines {

std::string AnnotatedPictureNames::StemFor(const std::string& source, const std::string& name) {
  const auto found = stems_.find(source);
  if (found != stems_.end()) return found->second;
  std::string base = name.empty() ? std::filesystem::path(source).stem().string() : name;
  if (base.empty()) base = "frame";
  // Camera names such as "camera:0" or "/dev/video0" make poor file names.
  for (char& c : base) {
    if (c == ':' || c == '/') c = '_';
  }
  std::string stem = base;
  // With "cam" and "cam-2" taken, a third "cam" ends as "cam-3".
  for (int n = 2; used_stems_.count(stem) != 0; ++n) stem = base + "-" + std::to_string(n);
  used_stems_.insert(stem);
  stems_[source] = stem;
  return stem;
}

std::string AnnotatedPictureNames::Name(const std::string& source, const std::string& name, int64_t index) {
  char suffix[32];
  // A 64-bit index takes at most 20 characters, so 32 bytes suffice.
  std::snprintf(suffix, sizeof suffix, "_%06lld.jpg", static_cast<long long>(index));
  return StemFor(source, name) + suffix;
}

}  // namespace vostrel_lines
