// The names of vostrel-pose's annotated pictures in an output folder, given
// by the writer and found again by a report's thumbnails.
#ifndef VOSTREL_POSE_ANNOTATED_NAMES_H
#define VOSTREL_POSE_ANNOTATED_NAMES_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vostrel_lines {

// <stem>_<frame index, 6 digits>.jpg. A source's stem is `name` when given,
// else its file stem ("frame" when it has none), with ':' and '/' made '_';
// a later source whose stem is taken gets "-2", "-3", ... appended. Names
// therefore depend on the order in which sources first appear.
class AnnotatedPictureNames {
 public:
  std::string Name(const std::string& source, const std::string& name, int64_t index);

 private:
  std::string StemFor(const std::string& source, const std::string& name);

  std::map<std::string, std::string> stems_;
  std::set<std::string> used_stems_;
};

}  // namespace vostrel_lines

#endif  // VOSTREL_POSE_ANNOTATED_NAMES_H
