# Installs the build twice, the way hosts meet it: into a scratch prefix that
# is then moved, and staged with DESTDIR under /usr (as a package is). Each
# tree must serve a host program built through find_package and through
# pkg-config, which then runs with nothing pointing back at the build.
# Inputs: BUILD_DIR, HOST_DIR, WORK_DIR, CXX, LIBDIR, INCLUDEDIR. A cross
# build also passes TOOLCHAIN (its toolchain file), SYSROOT and EMULATOR (the
# emulator command, its words separated by "|").
include(${CMAKE_CURRENT_LIST_DIR}/../support/install_moved.cmake)

set(cross_configure)
set(cross_cxx)
set(emulator)
if(TOOLCHAIN)
  # Packages outside the sysroot (the trees under test) are visible too.
  set(cross_configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DVOSTREL_SYSROOT=${SYSROOT}"
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH)
  set(cross_cxx "--sysroot=${SYSROOT}")
  string(REPLACE "|" ";" emulator "${EMULATOR}")
endif()

# check_tree(<prefix> <name> <run path>): <run path> YES when pkg-config must
# give hosts a run path (a tree outside the loader's system folders).
function(check_tree prefix name want_run_path)
  foreach(f ${INCLUDEDIR}/vostrel/vostrel.h ${INCLUDEDIR}/vostrel/log.h ${INCLUDEDIR}/vostrel/frame.h
            ${INCLUDEDIR}/vostrel/runtime.h ${INCLUDEDIR}/vostrel/error.h
            ${LIBDIR}/libvostrel.so ${LIBDIR}/libvostrel.so.2
            ${LIBDIR}/libmodelinfer.so.2 ${LIBDIR}/cmake/Vostrel/VostrelConfig.cmake
            ${LIBDIR}/cmake/Vostrel/VostrelConfigVersion.cmake ${LIBDIR}/pkgconfig/vostrel.pc)
    if(NOT EXISTS "${prefix}/${f}")
      message(FATAL_ERROR "${name}: missing from the install: ${f}")
    endif()
  endforeach()
  set(work "${WORK_DIR}/${name}-hosts")

  # find_package
  run(${CMAKE_COMMAND} -S "${HOST_DIR}" -B "${work}/cmake" -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_CXX_COMPILER=${CXX} ${cross_configure})
  run(${CMAKE_COMMAND} --build "${work}/cmake")
  run(env -u LD_LIBRARY_PATH ${emulator} "${work}/cmake/host" "${work}/no-such-model.onnx")
  if(NOT LAST_OUTPUT MATCHES "host ok")
    message(FATAL_ERROR "${name}: find_package host printed: ${LAST_OUTPUT}")
  endif()

  # pkg-config, seeing only this tree's file, with its paths taken as they are
  run(env -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
      pkg-config --cflags --libs vostrel)
  string(STRIP "${LAST_OUTPUT}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  cmake_path(APPEND prefix "${INCLUDEDIR}" OUTPUT_VARIABLE want_include)
  cmake_path(NORMAL_PATH want_include)
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-I(.*)")
      set(got "${CMAKE_MATCH_1}")
      cmake_path(NORMAL_PATH got)
      if(NOT got STREQUAL want_include)
        message(FATAL_ERROR "${name}: pkg-config gives ${flag}, expected -I${want_include}")
      endif()
    endif()
  endforeach()
  set(loader_path -u LD_LIBRARY_PATH)
  if(want_run_path AND NOT flags MATCHES "-Wl,-rpath,")
    message(FATAL_ERROR "${name}: pkg-config gives hosts no run path to the tree: ${flags}")
  elseif(NOT want_run_path)
    if(flags MATCHES "rpath")
      message(FATAL_ERROR "${name}: pkg-config gives hosts a run path into the system folder: ${flags}")
    endif()
    # Installed for real, the library is where the loader looks anyway.
    set(loader_path "LD_LIBRARY_PATH=${prefix}/${LIBDIR}")
  endif()
  file(MAKE_DIRECTORY "${work}/pc")
  run(${CXX} ${cross_cxx} -std=c++17 "${HOST_DIR}/host.cpp" -o "${work}/pc/host" ${flags})
  run(env ${loader_path} ${emulator} "${work}/pc/host" "${work}/no-such-model.onnx")
  if(NOT LAST_OUTPUT MATCHES "host ok")
    message(FATAL_ERROR "${name}: pkg-config host printed: ${LAST_OUTPUT}")
  endif()

  # The libraries must not need the build tree either.
  run(readelf -d "${prefix}/${LIBDIR}/libvostrel.so.2")
  if(NOT LAST_OUTPUT MATCHES "\\$ORIGIN")
    message(FATAL_ERROR "${name}: libvostrel has no $ORIGIN run path:\n${LAST_OUTPUT}")
  endif()
endfunction()

install_moved("${BUILD_DIR}" "${WORK_DIR}/moved-tree" moved_prefix)
check_tree("${moved_prefix}" moved YES)

# Every installed public header compiles on its own.
file(GLOB headers "${moved_prefix}/${INCLUDEDIR}/vostrel/*.h")
foreach(header ${headers})
  run(${CXX} ${cross_cxx} -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I "${moved_prefix}/${INCLUDEDIR}"
      "${header}")
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}/staged")
run(${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/staged ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr)
check_tree("${WORK_DIR}/staged/usr" staged NO)
message(STATUS "moved and staged install trees work through find_package and pkg-config")
