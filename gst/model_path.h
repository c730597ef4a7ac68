// Where the element finds its model: a file, or a model shipped with the
// library by name.
#ifndef VOSTREL_GST_MODEL_PATH_H
#define VOSTREL_GST_MODEL_PATH_H

#include <string>

namespace vostrel_gst {

// `requested` when it names a regular file; else, for "default" or "crowd",
// the shipped model of that name: <plugin folder>/<path to the installed
// models>/<name>.onnx, then the build tree's model folder. Empty, with
// `error` saying where it looked, when there is none.
std::string ResolveModel(const std::string& requested, std::string& error);

}  // namespace vostrel_gst

#endif  // VOSTREL_GST_MODEL_PATH_H
