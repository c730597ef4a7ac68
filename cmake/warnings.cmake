# Compiler warnings for every target of the tree (library, runtime, tools,
# tests, benchmarks, fuzz targets, the Python extension), and for no target
# of a project that includes the tree. The list holds the
# warnings the tree is clean of, so that a new one stands out; with
# VOSTREL_WERROR (on in every CI script) it fails the build instead.
# Third-party headers come in as system headers (imported targets, the
# compiler's own folders, SYSTEM include directories) and are not held to it.
#
# Left out on purpose:
#   -Wconversion, -Wsign-conversion  a hundred and sixty findings, nearly all
#       int/size_t and float/double mixes of OpenCV and tensor arithmetic that
#       are correct as written; a cast at each would hide the few that matter.
#   -Wdouble-promotion  float arguments to double parameters (drawing,
#       printing) are what the APIs take.
#   -Wnull-dereference  depends on the optimisation level and reports paths
#       inside libstdc++'s inlined stream code (istreambuf_iterator reads).
#   -Wuseless-cast  a cast between fixed-width and platform types is useless
#       on one target and needed on another.
option(VOSTREL_WERROR "Treat compiler warnings as errors" OFF)

set(VOSTREL_WARNINGS
  -Wall -Wextra -Wpedantic
  -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wsuggest-override
  -Wold-style-cast -Wcast-qual -Wzero-as-null-pointer-constant
  -Wformat=2 -Wimplicit-fallthrough -Wundef
  -Wmissing-declarations -Wextra-semi)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VOSTREL_WARNINGS -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wredundant-decls)
endif()
# An interface target carries the list (and -Werror) to the tree's own
# targets only: a project that pulls the tree in keeps its own flags.
add_library(vostrel_warnings INTERFACE)
target_compile_options(vostrel_warnings INTERFACE ${VOSTREL_WARNINGS} $<$<BOOL:${VOSTREL_WERROR}>:-Werror>)

# vostrel_apply_warnings(<dir>): every target compiled in <dir> and below
# gets the list; called once, at the end of the root CMakeLists.txt, so that
# a new folder needs nothing of its own for it.
function(vostrel_apply_warnings dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE vostrel_warnings)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    vostrel_apply_warnings("${subdirectory}")
  endforeach()
endfunction()
