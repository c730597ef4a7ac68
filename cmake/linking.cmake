# Link options of the tree's shared libraries that a parent project may not
# want: -Wl,--no-undefined makes a symbol left undefined fail the link of
# libvostrel.so and libmodelinfer.so (so a missing library shows at build
# time, not on a board), but a parent that builds with sanitizers, or links
# with a linker without the flag, would have its build refused. On by
# default only when Vostrel is the top-level project, and only where the
# linker takes it.
include(CheckLinkerFlag)
option(VOSTREL_NO_UNDEFINED "Link the shared libraries with -Wl,--no-undefined" ${PROJECT_IS_TOP_LEVEL})
if(VOSTREL_NO_UNDEFINED)
  check_linker_flag(CXX "-Wl,--no-undefined" VOSTREL_LINKER_NO_UNDEFINED)
endif()

# vostrel_link_no_undefined(<target>)
function(vostrel_link_no_undefined target)
  if(VOSTREL_NO_UNDEFINED AND VOSTREL_LINKER_NO_UNDEFINED)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
