// Compiled with one target's include path only, by a test that expects the
// first header to resolve and the second to be missing: the target sees what
// it may use and not what it must not depend on (tests/CMakeLists.txt,
// vostrel_add_include_probe).
#include VOSTREL_PROBE_VISIBLE
#include VOSTREL_PROBE_HIDDEN
