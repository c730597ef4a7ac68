// One guard for the process-wide log settings of the libraries the runtime
// calls, so that the runtime prints nothing.
#ifndef VOSTREL_RUNTIME_QUIET_LOG_H
#define VOSTREL_RUNTIME_QUIET_LOG_H

#include <mutex>

namespace modelinfer {

// Silences `Log` while any engine holds a guard, and restores it when the
// last one leaves. Counted, because the setting is process-wide: engines on
// other threads must not restore it under each other. `Log` provides
//   using Saved = <the setting>;
//   static Saved Silence();          // silences, returns the previous setting
//   static void Restore(Saved saved);
template <typename Log>
class QuietLog {
 public:
  QuietLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ == 0) saved_ = Log::Silence();
  }
  ~QuietLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ == 0) Log::Restore(saved_);
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int depth_ = 0;
  static inline typename Log::Saved saved_{};
};

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_QUIET_LOG_H
