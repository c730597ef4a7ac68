// Where a Vostrel instance's diagnostic lines go.
//
// By default every line goes where it always has: banners, device choice,
// tensor metadata and the per-frame decoding and selection lines to standard
// output, failures to standard error, each ended by a newline and flushed.
//
// Two ways to redirect them, per instance:
//   - `Vostrel::set_log_callback(callback, user_data)` in code: from then on
//     every line of that instance goes to the callback instead;
//   - the environment variable VOSTREL_LOG, read at each `init` (before the
//     version banner):
//       unset, empty or "default"  the standard streams, as above;
//       "stderr"                   every line to standard error (keeps
//                                  standard output clean for a host's data);
//       "off"                      nothing is written;
//       anything else              a file path, opened for append; each line
//                                  is written with one `write` call, so
//                                  instances sharing a file interleave whole
//                                  lines. A path that cannot be opened gives
//                                  one line on standard error (naming the
//                                  path and the reason) and the default
//                                  streams; `init` goes on. The open never
//                                  waits: a pipe without a reader is
//                                  refused so, and so is anything but a
//                                  regular file, a pipe or a character
//                                  device (a disk, say). A file literally
//                                  named "off" is written as "./off".
//     Failed writes to a log file are ignored: logging never fails a call.
// A callback takes precedence: while one is set, VOSTREL_LOG does not apply
// to that instance (it is still read at `init` and applies again once the
// callback is cleared with a null callback).
//
// Threads: the callback is called synchronously, on the thread that made the
// call on the instance, from inside that call; it never runs after the call
// has returned. Instances run their callbacks independently (two instances
// used from two threads may call their callbacks at the same time). The
// callback must not call the instance that called it, and exceptions it
// throws are dropped. `set_log_callback` follows the instance's
// one-thread-at-a-time rule.
#ifndef VOSTREL_LOG_H
#define VOSTREL_LOG_H

#include <cstdint>

namespace vostrel {

// Which stream a line belongs to by default.
enum class LogLevel : int32_t {
  Info = 0,   // standard output: banners, metadata, per-frame lines
  Error = 1,  // standard error: failures and warnings
};

// `text` is one diagnostic in UTF-8 without its final newline (a banner holds
// blank lines of its own, e.g. "\nVostrel SDK uninit success\n"); it is only
// valid during the call. `user_data` is the pointer given with the callback.
using LogCallback = void (*)(LogLevel level, const char* text, void* user_data);

}  // namespace vostrel

#endif  // VOSTREL_LOG_H
