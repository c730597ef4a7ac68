# vostrel.pc answers with the real folders of the tree it sits in, for every
# library folder depth (lib/, lib64/, lib/<multiarch>/), and keeps absolute
# folders as they are; hosts get a run path to the library folder unless it
# is one the dynamic loader searches anyway.
# Inputs: MODULE (cmake/pkgconfig.cmake), WORK_DIR.
cmake_minimum_required(VERSION 3.25)
include("${MODULE}")
set(PROJECT_DESCRIPTION "layout check")
set(PROJECT_VERSION 2.4.0)
file(REMOVE_RECURSE "${WORK_DIR}")

# prefix | libdir | includedir | run path in the Libs
set(layouts
  "/usr/local|lib|include|yes"
  "/usr|lib64|include|no"
  "/usr|lib/x86_64-linux-gnu|include|no"
  "/usr|lib/aarch64-linux-gnu|include/vostrel-sdk|no"
  "/usr|lib/vostrel|include|yes"
  "/opt/vostrel|/opt/vostrel/lib|/opt/vostrel/include|yes"
  "/opt/vostrel|/usr/lib/arm-linux-gnueabihf|/usr/include|no")
set(n 0)
foreach(layout IN LISTS layouts)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" fields "${layout}")
  list(GET fields 0 CMAKE_INSTALL_PREFIX)
  list(GET fields 1 CMAKE_INSTALL_LIBDIR)
  list(GET fields 2 CMAKE_INSTALL_INCLUDEDIR)
  list(GET fields 3 want_run_path)
  # The tree as unpacked under a scratch root (as DESTDIR or dpkg-deb -x do).
  set(root "${WORK_DIR}/${n}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(pcdir "${root}${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    set(want_libdir "${CMAKE_INSTALL_LIBDIR}")
    set(want_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(pcdir "${root}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    set(want_libdir "${root}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
    set(want_includedir "${root}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  vostrel_write_pkgconfig("${pcdir}/vostrel.pc")

  foreach(var libdir includedir)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_LIBDIR=${pcdir}" --unset=PKG_CONFIG_PATH
        --unset=PKG_CONFIG_SYSROOT_DIR pkg-config --variable=${var} vostrel
      RESULT_VARIABLE rc OUTPUT_VARIABLE got ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "[${layout}] pkg-config failed (${rc}): ${err}")
    endif()
    cmake_path(NORMAL_PATH got)
    if(NOT got STREQUAL want_${var})
      message(FATAL_ERROR "[${layout}] ${var} is ${got}, expected ${want_${var}}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_LIBDIR=${pcdir}" --unset=PKG_CONFIG_PATH
      --unset=PKG_CONFIG_SYSROOT_DIR pkg-config --libs vostrel
    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(run_path "")
  if(libs MATCHES "-Wl,-rpath,([^ ]+)")
    set(run_path "${CMAKE_MATCH_1}")
    cmake_path(NORMAL_PATH run_path)
  endif()
  if(want_run_path STREQUAL "yes" AND NOT run_path STREQUAL want_libdir)
    message(FATAL_ERROR "[${layout}] no run path to ${want_libdir} in: ${libs}")
  elseif(want_run_path STREQUAL "no" AND libs MATCHES "rpath")
    message(FATAL_ERROR "[${layout}] a run path into a system folder: ${libs}")
  endif()
endforeach()
message(STATUS "vostrel.pc resolves every layout")
