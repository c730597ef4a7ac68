// The SDK's one way to write a diagnostic line.
//
// Every line of the library goes through Info or Error. Where it ends up is
// decided by the route current on the calling thread: each public call of
// `Vostrel` makes its instance's route current for the length of the call
// (Scope), so code below the detector needs no logging parameter. Without a
// current route a line goes to the standard streams as it always has.
#ifndef VOSTREL_COMMON_LOG_SINK_H
#define VOSTREL_COMMON_LOG_SINK_H

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "vostrel/log.h"

namespace log_sink {

// The destinations of one instance: a host callback, or what VOSTREL_LOG
// chose. Owns the log file, if any.
class Route {
 public:
  Route() = default;
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // A null callback hands the lines back to the VOSTREL_LOG destination.
  void set_callback(vostrel::LogCallback callback, void* user_data);

  // Applies a VOSTREL_LOG value (null: unset). A file that cannot be opened
  // leaves the default destination and is reported through this route.
  void configure(const char* setting);

  bool enabled(vostrel::LogLevel level) const;
  void write(vostrel::LogLevel level, std::string_view text) const;

 private:
  enum class Destination { kStandard, kStderr, kOff, kFile };

  void close_file();

  vostrel::LogCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  Destination destination_ = Destination::kStandard;
  int fd_ = -1;  // open log file for kFile
};

// Makes `route` current on this thread until the scope ends (null: the
// standard streams); the previous route is current again afterwards.
class Scope {
 public:
  explicit Scope(const Route* route);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const Route* previous_;
};

// Whether a line of this level is written anywhere: lets per-frame lines skip
// their formatting when logging is off.
bool Enabled(vostrel::LogLevel level);

// One line (the newline is added) to the current route, flushed.
void Info(std::string_view text);
void Error(std::string_view text);

// A line buffer whose numbers are formatted as `stream` would format them
// (flags, precision, locale), for lines that have always followed the host's
// settings of that stream.
std::ostringstream FormattedLike(const std::ostream& stream);

}  // namespace log_sink

#endif  // VOSTREL_COMMON_LOG_SINK_H
