// Reads a file or standard input line by line, as JSON Lines are written:
// '\n' ends a line, and a last line without one was cut short or written by
// hand.
#ifndef VOSTREL_REPORT_LINE_READER_H
#define VOSTREL_REPORT_LINE_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vostrel_report {

// The longest line read; a longer one is reported, not held in memory.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

// One line: its number from 1, its text without the newline, and whether
// the input ended inside it (no newline after it).
using LineSink = std::function<void(int64_t number, std::string_view text, bool unterminated)>;

// Reads `fd` to its end.
// ensures: false with `error` set when reading fails or a line is longer
// than kMaxLineBytes (the lines before it have been passed on).
bool ReadLines(int fd, const LineSink& sink, std::string& error);

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_LINE_READER_H
