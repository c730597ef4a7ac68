# ONNX Runtime backend of the model-inference runtime.
#
# Nothing of ONNX Runtime is linked: the backend is compiled against its
# headers and loads libonnxruntime.so.1 at run time. The headers, the
# libraries and the licences come from scripts/fetch_onnxruntime.sh
# (third_party/onnxruntime/). A tree that was never set up builds the runtime
# on OpenCV DNN alone, with a warning; once set-up has run (its stamp is
# there), headers that cannot be found fail the configure, so that a build
# never quietly runs and tests less than it should.
#
# Sets VOSTREL_HAVE_ONNXRUNTIME and, when it is true, defines the object
# library modelinfer_onnxruntime and the function
# vostrel_bundle_onnxruntime(<target>), which copies the library next to
# <target> in the build tree and installs it with its licences.
include_guard(GLOBAL)

option(VOSTREL_WITH_ONNXRUNTIME "Build the ONNX Runtime backend when its headers are found" ON)
set(VOSTREL_ONNXRUNTIME_ROOT "${PROJECT_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH
  "Folder with include/, lib/<platform>/ and licenses/ of ONNX Runtime")

set(_vostrel_have_ort OFF)
if(VOSTREL_WITH_ONNXRUNTIME)
  # The headers are the same for every processor and live on the build
  # machine, also when cross-compiling (where the search is otherwise kept
  # inside the sysroot).
  find_path(VOSTREL_ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
    HINTS "${VOSTREL_ONNXRUNTIME_ROOT}/include"
    PATH_SUFFIXES onnxruntime
    CMAKE_FIND_ROOT_PATH_BOTH)
  if(VOSTREL_ONNXRUNTIME_INCLUDE_DIR)
    set(_vostrel_have_ort ON)
  elseif(EXISTS "${VOSTREL_ONNXRUNTIME_ROOT}/.stamp")
    message(FATAL_ERROR "ONNX Runtime was set up in ${VOSTREL_ONNXRUNTIME_ROOT} but onnxruntime_cxx_api.h "
      "was not found there: run scripts/fetch_onnxruntime.sh again, or configure with "
      "-DVOSTREL_WITH_ONNXRUNTIME=OFF to build the runtime on OpenCV DNN only")
  endif()
endif()
# Cached (internal) so that every directory sees the outcome.
set(VOSTREL_HAVE_ONNXRUNTIME ${_vostrel_have_ort} CACHE INTERNAL "ONNX Runtime backend compiled")

if(NOT VOSTREL_HAVE_ONNXRUNTIME)
  set(VOSTREL_ONNXRUNTIME_BUNDLED "" CACHE INTERNAL "")
  if(VOSTREL_WITH_ONNXRUNTIME)
    message(WARNING "ONNX Runtime is not set up (scripts/setup.sh fetches it): the runtime is built with "
      "OpenCV DNN only and the ONNX Runtime tests are left out")
  else()
    message(STATUS "ONNX Runtime backend switched off: runtime built with OpenCV DNN only")
  endif()
  return()
endif()

# The library placed beside libmodelinfer.so: the one named by the user, or
# the one unpacked for the target processor, or none (then the system's).
set(VOSTREL_ONNXRUNTIME_LIBRARY "" CACHE FILEPATH
  "libonnxruntime.so.1 to place beside libmodelinfer.so (empty: the one unpacked for this processor, if any)")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_vostrel_ort_platform linux-x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(_vostrel_ort_platform linux-arm64)
else()
  set(_vostrel_ort_platform unknown)
endif()
set(_vostrel_ort_unpacked "${VOSTREL_ONNXRUNTIME_ROOT}/lib/${_vostrel_ort_platform}/libonnxruntime.so.1")
if(VOSTREL_ONNXRUNTIME_LIBRARY)
  set(_vostrel_ort_bundled "${VOSTREL_ONNXRUNTIME_LIBRARY}")
elseif(EXISTS "${_vostrel_ort_unpacked}")
  set(_vostrel_ort_bundled "${_vostrel_ort_unpacked}")
else()
  set(_vostrel_ort_bundled "")
endif()
set(VOSTREL_ONNXRUNTIME_BUNDLED "${_vostrel_ort_bundled}" CACHE INTERNAL "libonnxruntime.so.1 copied and installed")
set(VOSTREL_ONNXRUNTIME_LICENSE_DIR "${VOSTREL_ONNXRUNTIME_ROOT}/licenses" CACHE PATH
  "Folder with ONNX Runtime's LICENSE and ThirdPartyNotices.txt")
message(STATUS "ONNX Runtime backend: headers ${VOSTREL_ONNXRUNTIME_INCLUDE_DIR}, "
  "bundled library '${VOSTREL_ONNXRUNTIME_BUNDLED}'")

add_library(modelinfer_onnxruntime OBJECT "${PROJECT_SOURCE_DIR}/runtime/onnxruntime_backend.cpp")
# modelinfer_api: the runtime's folder and the one SDK header it may include.
target_link_libraries(modelinfer_onnxruntime PRIVATE modelinfer_api)
# SYSTEM: the vendor headers are not held to our warning flags.
target_include_directories(modelinfer_onnxruntime SYSTEM PRIVATE "${VOSTREL_ONNXRUNTIME_INCLUDE_DIR}")
target_compile_definitions(modelinfer_onnxruntime PRIVATE ORT_API_MANUAL_INIT)
target_link_libraries(modelinfer_onnxruntime PUBLIC ${CMAKE_DL_LIBS})

# vostrel_bundle_onnxruntime(<target>)
function(vostrel_bundle_onnxruntime target)
  if(NOT VOSTREL_ONNXRUNTIME_BUNDLED)
    return()
  endif()
  # Beside the target in the build tree, so that the build tree resolves the
  # library exactly as an installed tree does.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${VOSTREL_ONNXRUNTIME_BUNDLED}"
      "$<TARGET_FILE_DIR:${target}>/libonnxruntime.so.1"
    VERBATIM)
  # Mode as for the project's own shared libraries (not executable where the
  # platform says so, as on Debian).
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT CMAKE_INSTALL_SO_NO_EXE)
    list(APPEND permissions OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  endif()
  install(FILES "${VOSTREL_ONNXRUNTIME_BUNDLED}" RENAME libonnxruntime.so.1
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime PERMISSIONS ${permissions})
  foreach(file LICENSE ThirdPartyNotices.txt)
    if(EXISTS "${VOSTREL_ONNXRUNTIME_LICENSE_DIR}/${file}")
      install(FILES "${VOSTREL_ONNXRUNTIME_LICENSE_DIR}/${file}" DESTINATION ${CMAKE_INSTALL_LIBDIR}/onnxruntime
        COMPONENT runtime)
    endif()
  endforeach()
endfunction()
