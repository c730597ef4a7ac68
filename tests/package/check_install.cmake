# Installs the build into a scratch prefix, moves the tree, then builds and
# runs a host program against it through find_package and through pkg-config.
# Inputs: BUILD_DIR, HOST_DIR, WORK_DIR, CXX.
include(${CMAKE_CURRENT_LIST_DIR}/../support/install_moved.cmake)
install_moved("${BUILD_DIR}" "${WORK_DIR}" PREFIX)

foreach(f include/vostrel/vostrel.h include/vostrel/log.h lib/libvostrel.so lib/libvostrel.so.2 lib/libmodelinfer.so.2
          lib/cmake/Vostrel/VostrelConfig.cmake lib/cmake/Vostrel/VostrelConfigVersion.cmake
          lib/pkgconfig/vostrel.pc)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "missing from the install: ${f}")
  endif()
endforeach()

# Every installed public header compiles on its own.
file(GLOB headers "${PREFIX}/include/vostrel/*.h")
foreach(header ${headers})
  run(${CXX} -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I "${PREFIX}/include" "${header}")
endforeach()

# find_package
run(${CMAKE_COMMAND} -S "${HOST_DIR}" -B "${WORK_DIR}/host-cmake" -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/host-cmake")
run(env -u LD_LIBRARY_PATH "${WORK_DIR}/host-cmake/host" "${WORK_DIR}/no-such-model.onnx")
if(NOT LAST_OUTPUT MATCHES "host ok")
  message(FATAL_ERROR "find_package host printed: ${LAST_OUTPUT}")
endif()

# pkg-config
run(env PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig pkg-config --cflags --libs vostrel)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 "${HOST_DIR}/host.cpp" -o "${WORK_DIR}/host-pc" ${flags})
run(env -u LD_LIBRARY_PATH "${WORK_DIR}/host-pc" "${WORK_DIR}/no-such-model.onnx")
if(NOT LAST_OUTPUT MATCHES "host ok")
  message(FATAL_ERROR "pkg-config host printed: ${LAST_OUTPUT}")
endif()

# The libraries must not need the build tree either.
run(readelf -d "${PREFIX}/lib/libvostrel.so.2")
if(NOT LAST_OUTPUT MATCHES "\\$ORIGIN")
  message(FATAL_ERROR "libvostrel has no $ORIGIN run path:\n${LAST_OUTPUT}")
endif()
message(STATUS "install tree works through find_package and pkg-config")
