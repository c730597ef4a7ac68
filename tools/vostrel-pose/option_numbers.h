// The one rule for the numbers of vostrel-pose's options, shared by every
// group of options.
#ifndef VOSTREL_POSE_OPTION_NUMBERS_H
#define VOSTREL_POSE_OPTION_NUMBERS_H

#include <charconv>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>

#include <CLI/CLI.hpp>

namespace vostrel_pose {

enum class NumberError { kNone, kNotANumber, kOutOfRange };

// One rule for every numeric option: an optional sign, decimal digits and,
// for real numbers, a fraction and an exponent; nothing before or after.
// CLI11's own conversion would read "010" as octal, take "0x10", accept a
// leading but not a trailing blank and saturate values that overflow.
template <typename T>
inline NumberError ParseNumber(const std::string& text, T& value) {
  const char* first = text.data();
  const char* const last = first + text.size();
  if (first != last && *first == '+') ++first;  // from_chars takes '-' only
  if (first == last || *first == '+' || (first != text.data() && *first == '-')) return NumberError::kNotANumber;
  T parsed{};
  std::from_chars_result r{};
  if constexpr (std::is_integral_v<T>) {
    r = std::from_chars(first, last, parsed, 10);
  } else {
    r = std::from_chars(first, last, parsed, std::chars_format::general);
  }
  if (r.ptr != last) return NumberError::kNotANumber;
  if (r.ec == std::errc::result_out_of_range) return NumberError::kOutOfRange;
  if (r.ec != std::errc()) return NumberError::kNotANumber;
  value = parsed;
  return NumberError::kNone;
}

// Numeric options are taken as text and converted after parsing, by
// ParseNumber, so that their help still shows the type and the default.
class NumericOptions {
 public:
  template <typename T>
  CLI::Option* Add(CLI::App& app, const std::string& names, T& target, const std::string& help, bool show_default) {
    Entry& entry = entries_.emplace_back();
    entry.option = app.add_option(names, entry.text, help)->type_name(std::is_integral_v<T> ? "INT" : "FLOAT");
    if (show_default) {
      std::ostringstream text;
      text << target;
      entry.option->default_str(text.str());
    }
    entry.kind = std::is_integral_v<T> ? "a whole number" : "a number";
    entry.convert = [&target](const std::string& text) { return ParseNumber(text, target); };
    return entry.option;
  }

  // ensures: empty when every given option converted; else the message
  // for the first one that did not.
  inline std::string Convert() const {
    for (const Entry& e : entries_) {
      if (e.option->count() == 0) continue;
      const NumberError error = e.convert(e.text);
      if (error == NumberError::kNotANumber) return e.option->get_name() + ": \"" + e.text + "\" is not " + e.kind;
      if (error == NumberError::kOutOfRange) {
        return e.option->get_name() + ": " + e.text + " is too large or too small to be represented";
      }
    }
    return {};
  }

 private:
  struct Entry {
    CLI::Option* option = nullptr;
    std::string text;
    const char* kind = "";
    std::function<NumberError(const std::string&)> convert;
  };
  std::deque<Entry> entries_;  // CLI11 keeps the address of each `text`
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_OPTION_NUMBERS_H
