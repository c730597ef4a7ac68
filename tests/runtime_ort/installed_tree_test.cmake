# Installs the build tree, moves the installed tree, and runs the probe from
# its new lib folder on ONNX Runtime.
# -D BUILD_DIR, WORK_DIR, LIBDIR, PROBE, MODEL
include(${CMAKE_CURRENT_LIST_DIR}/../support/install_moved.cmake)
install_moved("${BUILD_DIR}" "${WORK_DIR}" prefix)
set(lib "${prefix}/${LIBDIR}")
foreach(file libonnxruntime.so.1 onnxruntime/LICENSE onnxruntime/ThirdPartyNotices.txt)
  if(NOT EXISTS "${lib}/${file}")
    message(FATAL_ERROR "not installed: ${LIBDIR}/${file}")
  endif()
endforeach()
file(COPY "${PROBE}" DESTINATION "${lib}")
get_filename_component(probe_name "${PROBE}" NAME)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env MODELINFER_BACKEND=onnxruntime --unset=MODELINFER_ONNXRUNTIME_LIBRARY
    --unset=LD_LIBRARY_PATH "${lib}/${probe_name}" "${MODEL}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "probe in the moved tree failed (${result}): ${output}")
endif()
