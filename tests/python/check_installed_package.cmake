# Installs the build into a scratch prefix, moves the tree and imports the
# installed package there with nothing but PYTHONPATH: the extension must find
# libvostrel through its run path and the default model under share/.
# Inputs: BUILD_DIR, WORK_DIR, PYTHON, PYDIR, LIBDIR, DATADIR, MODEL (a fixture
# standing in for the default model), CHECK (the script run in the tree).
include(${CMAKE_CURRENT_LIST_DIR}/../support/install_moved.cmake)
install_moved("${BUILD_DIR}" "${WORK_DIR}" PREFIX)

set(PKG "${PREFIX}/${PYDIR}/vostrel")
file(GLOB EXT "${PKG}/_vostrel*.so")
if(NOT EXISTS "${PKG}/__init__.py" OR NOT EXT)
  message(FATAL_ERROR "the package is missing from ${PYDIR}/vostrel in the install")
endif()
run(readelf -d "${EXT}")
file(RELATIVE_PATH to_lib "/${PYDIR}/vostrel" "/${LIBDIR}")
if(NOT LAST_OUTPUT MATCHES "\\$ORIGIN/${to_lib}")
  message(FATAL_ERROR "the extension has no $ORIGIN/${to_lib} run path:\n${LAST_OUTPUT}")
endif()

file(MAKE_DIRECTORY "${PREFIX}/${DATADIR}/vostrel/models")
file(COPY_FILE "${MODEL}" "${PREFIX}/${DATADIR}/vostrel/models/default.onnx")
run(env -u LD_LIBRARY_PATH "PYTHONPATH=${PREFIX}/${PYDIR}" "${PYTHON}" "${CHECK}" "${PREFIX}" "${LIBDIR}" "${DATADIR}")
if(NOT LAST_OUTPUT MATCHES "installed package ok")
  message(FATAL_ERROR "the installed package printed:\n${LAST_OUTPUT}")
endif()
message(STATUS "the moved install tree imports vostrel and runs its default model")
