// The text rules of stream inputs, shared by the option parser and the
// stream reader.
#ifndef VOSTREL_POSE_STREAM_TEXT_H
#define VOSTREL_POSE_STREAM_TEXT_H

#include <string>

namespace vostrel_pose {

// `text` with A-Z as a-z (schemes, file extensions, property names).
std::string AsciiLower(std::string text);

// True for a URL of the schemes --url takes: rtsp, rtsps, http, https
// (case-insensitive), with something after "://".
bool IsStreamUrl(const std::string& text);

// `url` with its scheme in lower case, as FFmpeg knows the protocols.
std::string WithLowerCaseScheme(const std::string& url);

// `text` with the password of every "scheme://user:password@" in it shown as
// "***": what every line and record that names a stream shows.
std::string MaskCredentials(const std::string& text);

// A pipeline as lines and records show it: MaskCredentials, and the value of
// every property whose name ends in "-pw" or holds "passwd" or "password"
// (any case) shown as "***", quoted values whole.
std::string MaskPipelineSecrets(const std::string& pipeline);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_STREAM_TEXT_H
