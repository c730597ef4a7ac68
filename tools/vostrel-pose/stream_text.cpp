/*
 * Recognises stream URLs by their scheme and hides passwords in text that may hold several URLs.
 * Both functions only scan their argument and share no state.
 */
#include "stream_text.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vostrel_pose {

bool IsStreamUrl(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep + 3 >= text.size()) return false;
  std::string scheme = text.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "rtsp" || scheme == "rtsps" || scheme == "http" || scheme == "https";
}

std::string MaskCredentials(const std::string& text) {
  // Where a URL's authority ends: its path, query or fragment, or, inside a
  // pipeline, the blank, quote or '!' after it.
  const auto authority_ends = [](char c) { return std::string_view("/?#'\"! \t\r\n").find(c) != std::string_view::npos; };
  std::string out;
  size_t from = 0;
  for (size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", from)) {
    const size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && !authority_ends(text[end])) ++end;
    const std::string_view authority(text.data() + start, end - start);
    // user:password@host; the last '@' ends the user information.
    const size_t at = authority.rfind('@');
    // Without an '@' colon is npos, so the port in "cam:554" is not taken for a password. The
    // first ':' counts: in "u:p:q@cam" all of "p:q" is hidden.
    const size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    out.append(text, from, start - from);
    if (colon != std::string_view::npos) {
      out.append(authority.substr(0, colon + 1));
      out += "***";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    // The next round copies from here, so the text between two URLs goes out once and unchanged.
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace vostrel_pose
