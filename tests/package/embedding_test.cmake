# Builds the tree inside a small parent project (tests/package/embed), pulled
# in with add_subdirectory or with FetchContent from this source tree, with
# Python and npm unavailable (stand-ins that fail and record any call, and
# CMake's Python searches switched off), then runs a host of the public API.
# Inputs: MODE (add_subdirectory|FetchContent), SOURCE_DIR, PARENT_DIR,
# HOST_SOURCE, WORK_DIR, CXX, GENERATOR, JOBS.
include(${CMAKE_CURRENT_LIST_DIR}/../support/install_moved.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
# Python and npm stand-ins, first on PATH and named as the tree's programs:
# each records its call and fails, so any use of either shows.
set(stubs "${WORK_DIR}/stubs")
set(calls "${WORK_DIR}/calls.txt")
foreach(program python python3 pip pip3 npm npx node)
  file(WRITE "${stubs}/${program}" "#!/bin/sh\necho \"$0 $*\" >> '${calls}'\nexit 127\n")
  file(CHMOD "${stubs}/${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
set(path "${stubs}:/usr/bin:/bin")

set(build "${WORK_DIR}/build")
run(env "PATH=${path}" ${CMAKE_COMMAND} -S "${PARENT_DIR}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DVOSTREL_SOURCE=${SOURCE_DIR}" "-DEMBED_WITH=${MODE}"
    "-DHOST_SOURCE=${HOST_SOURCE}" -DVOSTREL_WERROR=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON "-DVOSTREL_PYTHON=${stubs}/python3" "-DVOSTREL_NPM=${stubs}/npm")
if(EXISTS "${build}/CPackConfig.cmake")
  message(FATAL_ERROR "${MODE}: the embedded tree set up CPack for the parent")
endif()
run(env "PATH=${path}" ${CMAKE_COMMAND} --build "${build}" --target host --parallel ${JOBS})
if(EXISTS "${calls}")
  file(READ "${calls}" called)
  message(FATAL_ERROR "${MODE}: building the embedded tree ran\n${called}")
endif()
run(env -u LD_LIBRARY_PATH "${build}/host" "${WORK_DIR}/no-such-model.onnx")
if(NOT LAST_OUTPUT MATCHES "host ok")
  message(FATAL_ERROR "${MODE}: the host printed: ${LAST_OUTPUT}")
endif()
