// How a fuzz target reports a broken contract: one line naming the check,
// then abort, which libFuzzer records as a crash with its input.
#ifndef VOSTREL_FUZZ_CHECK_H
#define VOSTREL_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vostrel_fuzz {

[[noreturn]] inline void ContractBroken(const char* check, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "contract broken at %s:%d: %s; %s\n", file, line, check, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vostrel_fuzz

// For the harness's own checking loops: their comparisons are no coverage
// the fuzzer should steer by, and tracing every one of them costs more than
// the code under test.
#define FUZZ_UNGUIDED __attribute__((no_sanitize("coverage")))

// FUZZ_CHECK(condition, detail): `detail` is a std::string expression,
// evaluated only when the condition fails.
#define FUZZ_CHECK(condition, detail)                                                   \
  do {                                                                                  \
    if (!(condition)) ::vostrel_fuzz::ContractBroken(#condition, __FILE__, __LINE__, (detail)); \
  } while (0)

#endif  // VOSTREL_FUZZ_CHECK_H
