/*
 * Pure string functions that recognise stream URLs and hide passwords before a URL or pipeline is
 * shown. The pipeline masker first runs the URL masker over the whole text, then scans the result
 * for name=value properties, so either rule can catch a password. Both maskers copy from left to
 * right, with `from` marking the first character not yet copied. No state is kept between calls,
 * so their order is free.
 */
#include "stream_text.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vostrel_pose {

std::string AsciiLower(std::string text) {
  // Done by hand, not with tolower, so the locale has no say and bytes from 0x80 up stay as they
  // are.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

namespace {

bool IsSecretProperty(const std::string& name) {
  const std::string lower = AsciiLower(name);
  const auto ends_with = [&](std::string_view tail) {
    return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends_with("-pw") || lower.find("passwd") != std::string::npos || lower.find("password") != std::string::npos;
}

// Characters of a property name, "parent::child::name" included.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':'; }

}  // namespace

bool IsStreamUrl(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep + 3 >= text.size()) return false;
  const std::string scheme = AsciiLower(text.substr(0, sep));
  return scheme == "rtsp" || scheme == "rtsps" || scheme == "http" || scheme == "https";
}

std::string WithLowerCaseScheme(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  return AsciiLower(url.substr(0, sep)) + url.substr(sep);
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
    // The first ':' before the last '@' starts the password, so "user:p@ss@host" becomes
    // "user:***@host". Without '@' this is npos and the authority is copied whole.
    const size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    out.append(text, from, start - from);
    if (colon != std::string_view::npos) {
      out.append(authority.substr(0, colon + 1));
      out += "***";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string MaskPipelineSecrets(const std::string& pipeline) {
  const std::string text = MaskCredentials(pipeline);
  std::string out;
  size_t from = 0;
  for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', from)) {
    size_t name = eq;
    while (name > from && IsNameChar(text[name - 1])) --name;
    if (!IsSecretProperty(text.substr(name, eq - name))) {
      // Copies just past this '=', so a property nested in the value is still examined.
      out.append(text, from, eq + 1 - from);
      from = eq + 1;
      continue;
    }
    // The value runs to the next blank or '!' outside quotes; a backslash
    // inside quotes escapes the next character.
    size_t end = eq + 1;
    char quote = 0;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (quote != 0) {
        if (c == '\\') {
          // A backslash at the very end pushes `end` past the text; the min below brings it back.
          ++end;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (std::string_view("! \t\r\n").find(c) != std::string_view::npos) {
        break;
      }
    }
    end = std::min(end, text.size());
    out.append(text, from, eq + 1 - from);
    out += "***";
    // Resuming after the value keeps a '=' inside it from being taken for another property.
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace vostrel_pose
