#include "output_guard.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "annotated_writer.h"
#include "frame_source.h"

namespace vostrel_pose {

namespace fs = std::filesystem;

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

// ensures: false when `path` names nothing (a dangling link included).
bool IdOfPath(const std::string& path, FileId& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = FileId{st.st_dev, st.st_ino};
  return true;
}

// Only a regular file or a folder holds data that an output could replace;
// writing to a device or a pipe (/dev/null, a terminal) replaces nothing,
// even when the same device is an input.
bool IdOfOutput(const PlannedOutput& output, FileId& id) {
  struct stat st {};
  const int rc = output.fd < 0 ? ::stat(output.path.c_str(), &st) : ::fstat(output.fd, &st);
  if (rc != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  id = FileId{st.st_dev, st.st_ino};
  return true;
}

struct InputFile {
  FileId id;
  std::string path;
  bool folder = false;
};

std::vector<InputFile> InputFiles(const std::vector<std::string>& inputs) {
  std::vector<InputFile> files;
  for (const std::string& input : inputs) {
    struct stat st {};
    // A missing input is reported when it is opened; a camera index names no file.
    if (::stat(input.c_str(), &st) != 0) continue;
    InputFile file;
    file.id = FileId{st.st_dev, st.st_ino};
    file.path = input;
    file.folder = S_ISDIR(st.st_mode);
    files.push_back(file);
    if (!file.folder) continue;
    std::vector<std::string> images;
    std::string ignored;
    ListImageFiles(input, images, ignored);
    for (const std::string& image : images) {
      InputFile member;
      if (IdOfPath(image, member.id)) {
        member.path = image;
        files.push_back(member);
      }
    }
  }
  return files;
}

// The names AnnotatedWriter gives its images: <stem>_<at least 6 digits>.jpg.
bool NamedLikeAnnotatedImage(const std::string& name) {
  const std::string ext = ".jpg";
  if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  const size_t digits_end = name.size() - ext.size();
  size_t at = digits_end;
  while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1]))) --at;
  return digits_end - at >= 6 && at > 0 && name[at - 1] == '_';
}

// Where an output goes, for telling two outputs apart: the file identity when
// it exists as a regular file or a folder, else the absolute path with every
// existing part resolved. Empty for a device or a pipe, which two outputs may
// share (a terminal).
struct OutputPlace {
  bool exists = false;
  FileId id;
  std::string path;
};

OutputPlace PlaceOf(const PlannedOutput& output) {
  OutputPlace place;
  if (IdOfOutput(output, place.id)) {
    place.exists = true;
    return place;
  }
  struct stat st {};
  if (output.fd >= 0 || ::stat(output.path.c_str(), &st) == 0) return place;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(output.path, ec), ec);
  if (!ec) place.path = resolved.string();
  return place;
}

bool SamePlace(const OutputPlace& a, const OutputPlace& b) {
  if (a.exists != b.exists) return false;
  return a.exists ? a.id == b.id : !a.path.empty() && a.path == b.path;
}

std::string Named(const PlannedOutput& output) {
  return output.fd >= 0 ? output.what : output.what + " " + output.path;
}

}  // namespace

std::vector<PlannedOutput> PlannedOutputs(const PoseOptions& options) {
  std::vector<PlannedOutput> outputs;
  outputs.push_back({"standard output", "", false, STDOUT_FILENO});
  if (!options.output.empty()) {
    const bool video = AnnotatedWriter::IsVideoPath(options.output);
    outputs.push_back({video ? "the annotated output" : "the annotated output folder", options.output, !video});
  }
  if (!options.log_path.empty()) outputs.push_back({"the log file", options.log_path});
  if (!options.events_path.empty() && options.events_path != "-") {
    outputs.push_back({"the events file", options.events_path});
  }
  return outputs;
}

std::string FindOutputOverInput(const std::vector<PlannedOutput>& outputs, const std::vector<std::string>& inputs) {
  const std::vector<InputFile> files = InputFiles(inputs);
  const auto input_with = [&files](const FileId& id) -> const InputFile* {
    for (const InputFile& f : files) {
      if (f.id == id) return &f;
    }
    return nullptr;
  };
  for (const PlannedOutput& output : outputs) {
    FileId id;
    // An output that does not exist yet replaces nothing.
    if (!IdOfOutput(output, id)) continue;
    const std::string named = Named(output);
    if (const InputFile* input = input_with(id)) {
      return named + " is the same " + (input->folder ? "folder" : "file") + " as the input " + input->path +
             "; refusing to overwrite an input";
    }
    if (!output.folder) continue;
    std::error_code ec;
    for (fs::directory_iterator it(output.path, ec), end; !ec && it != end; it.increment(ec)) {
      if (!NamedLikeAnnotatedImage(it->path().filename().string())) continue;
      FileId entry;
      if (!IdOfPath(it->path().string(), entry)) continue;
      if (const InputFile* input = input_with(entry)) {
        return named + " holds " + it->path().filename().string() + ", which is the input " + input->path +
               "; refusing to overwrite an input";
      }
    }
  }
  // Two outputs in one file would truncate or interleave each other.
  std::vector<OutputPlace> places;
  for (const PlannedOutput& output : outputs) places.push_back(PlaceOf(output));
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SamePlace(places[i], places[j])) {
        return Named(outputs[i]) + " is the same file as " + Named(outputs[j]) +
               "; refusing to write two outputs into one file";
      }
    }
  }
  return {};
}

}  // namespace vostrel_pose
