# Installs the build into a scratch prefix, moves the tree and runs the
# installed vostrel-pose there: it must find libvostrel through its run path
# and the default model under share/, with nothing pointing back.
# Inputs: BUILD_DIR, WORK_DIR, MODEL (a fixture standing in for the default
# model), LIBDIR, BINDIR, DATADIR.
include(${CMAKE_CURRENT_LIST_DIR}/../support/install_moved.cmake)
install_moved("${BUILD_DIR}" "${WORK_DIR}" PREFIX)
set(EXE "${PREFIX}/${BINDIR}/vostrel-pose")
if(NOT EXISTS "${EXE}")
  message(FATAL_ERROR "missing from the install: ${BINDIR}/vostrel-pose")
endif()

run(readelf -d "${EXE}")
if(NOT LAST_OUTPUT MATCHES "\\$ORIGIN/\\.\\./${LIBDIR}")
  message(FATAL_ERROR "vostrel-pose has no $ORIGIN/../${LIBDIR} run path:\n${LAST_OUTPUT}")
endif()

# The fixture model, whose person shows on a white 128x96 frame, takes the
# default model's place so that the figures below are known.
file(MAKE_DIRECTORY "${PREFIX}/${DATADIR}/vostrel/models")
file(COPY_FILE "${MODEL}" "${PREFIX}/${DATADIR}/vostrel/models/default.onnx")
string(REPEAT "255 " 12288 pixels)
file(WRITE "${WORK_DIR}/white.pgm" "P2\n128 96\n255\n${pixels}\n")

run(env -u LD_LIBRARY_PATH -u VOSTREL_MODEL_DIR "${EXE}" --quiet "${WORK_DIR}/white.pgm")
if(NOT LAST_OUTPUT MATCHES "\"code\":0" OR NOT LAST_OUTPUT MATCHES "\"box\":\\[24,8,88,88\\]")
  message(FATAL_ERROR "the installed program printed:\n${LAST_OUTPUT}")
endif()
message(STATUS "the moved install tree runs vostrel-pose with its default model")
