# Debian packages of the build: `cpack -G DEB` in the build folder (the
# architecture is the build's target: amd64 natively, arm64 from the cross
# build). Five packages, split by install component:
#   libvostrel2            runtime    libvostrel.so.2, libmodelinfer.so.2, bundled ONNX Runtime
#   libvostrel-dev         development headers, CMake package, pkg-config file, .so links
#   vostrel-tools          tools      vostrel-pose, vostrel-report
#   gstreamer1.0-vostrel   gstreamer  the GStreamer plugin libgstvostrel.so
#   vostrel-model-default  model      the shipped pose models (architecture all)
#   python3-vostrel        python     the Python package (when the build makes it)
# Packages are laid out as Debian's are only when the build was configured
# with the prefix /usr and the library folder lib/<multiarch>.
include_guard(GLOBAL)

set(VOSTREL_DEB_RUNTIME "libvostrel${PROJECT_VERSION_MAJOR}")
set(VOSTREL_DEB_MODEL "vostrel-model-default")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(VOSTREL_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VOSTREL_DEB_ARCH amd64)
else()
  set(VOSTREL_DEB_ARCH "")
endif()

# Every package documents itself as Debian asks: a copyright file (it covers
# the third-party parts too) and a changelog, under /usr/share/doc/<package>/.
# Only component installs (the packages) carry them.
set(_vostrel_deb_doc "${PROJECT_BINARY_DIR}/debian")
string(TIMESTAMP _vostrel_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${_vostrel_deb_doc}/changelog"
  "vostrel (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Packages built from the Vostrel source tree (version ${PROJECT_VERSION}).\n\n"
  " -- Vostrel developers <dev@vostrel.example.org>  ${_vostrel_deb_date}\n")
execute_process(COMMAND gzip -9n -c "${_vostrel_deb_doc}/changelog"
  OUTPUT_FILE "${_vostrel_deb_doc}/changelog.gz" RESULT_VARIABLE _vostrel_gzip_rc)
if(NOT _vostrel_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip is needed to write the packages' changelog")
endif()

# vostrel_deb_docs(<component> <package>)
function(vostrel_deb_docs component package)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/copyright" "${PROJECT_SOURCE_DIR}/THIRD_PARTY_NOTICES.md"
      "${_vostrel_deb_doc}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(VOSTREL_DEB_COMPONENTS runtime development)
if(TARGET vostrel-pose)
  list(APPEND VOSTREL_DEB_COMPONENTS tools)
endif()
if(TARGET gstvostrel)
  list(APPEND VOSTREL_DEB_COMPONENTS gstreamer)
endif()
if(TARGET vostrel_default_model)
  list(APPEND VOSTREL_DEB_COMPONENTS model)
endif()
if(TARGET vostrel_python)
  list(APPEND VOSTREL_DEB_COMPONENTS python)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vostrel)
set(CPACK_PACKAGE_VENDOR "Vostrel developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
# CPack's own default, so that each package's first description line is its
# own synopsis rather than the project's.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_COMPONENTS_ALL ${VOSTREL_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vostrel developers <dev@vostrel.example.org>")
set(CPACK_DEBIAN_PACKAGE_SOURCE vostrel)
if(VOSTREL_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VOSTREL_DEB_ARCH})
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for each package with shared libraries (only the runtime one).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The tools and GStreamer packages link libvostrel.so.2 from the runtime package: let
# dpkg-shlibdeps read it in the build tree (the dependency itself is the
# component dependency below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/runtime")
if(CMAKE_CROSSCOMPILING)
  # Dependencies are those of the sysroot's packages (its package database,
  # made by scripts/make_arm64_sysroot.sh), for the target architecture.
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(VOSTREL_DEB_ADMINDIR "${CMAKE_SYSROOT}/var/lib/dpkg")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/cpack_cross.cmake.in"
    "${PROJECT_BINARY_DIR}/debian/cpack_cross.cmake" @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/debian/cpack_cross.cmake")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${VOSTREL_DEB_RUNTIME}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers")
# Control files get Debian's modes (0644, 0755 for scripts) whatever the
# source tree's are: a tarball made with git archive unpacks as 0664.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "people pose and posture analysis for desk cameras
Vostrel finds people in camera frames with a pose network, gives each
person a box and 17 body keypoints, tracks people across frames and
classifies the sitting posture of the most prominent one.
.
This package holds the shared library libvostrel, its model-inference
runtime libmodelinfer and the ONNX Runtime library it loads.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvostrel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "people pose and posture analysis for desk cameras - development files
Vostrel finds people in camera frames with a pose network, gives each
person a box and 17 body keypoints, tracks people across frames and
classifies the sitting posture of the most prominent one.
.
This package holds the public headers, the CMake package (Vostrel::vostrel)
and the pkg-config file (vostrel).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vostrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "${VOSTREL_DEB_MODEL}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "people pose and posture analysis for desk cameras - command-line monitor
vostrel-pose runs the Vostrel library on image files, folders of images,
video files or a camera and writes one JSON object per frame, optionally
an annotated video or image folder, and a summary; it can send the
posture events to an MQTT broker. The systemd unit vostrel-pose@.service
runs one camera as a system service. vostrel-report turns those lines
into one self-contained HTML page: the posture timeline, the time in each
posture and the alerts.
.
Without a model argument it uses the default model of the package
${VOSTREL_DEB_MODEL}.")

set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-vostrel)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
set(CPACK_COMPONENT_GSTREAMER_DEPENDS runtime)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_RECOMMENDS "${VOSTREL_DEB_MODEL}")
set(CPACK_COMPONENT_GSTREAMER_DESCRIPTION "people pose and posture analysis for desk cameras - GStreamer elements
The GStreamer plugin of the Vostrel library. vostrelpose finds the people
in each video buffer, their 17 body keypoints and the sitting posture of
the most prominent one, and attaches them to the buffer as metas, with
posture episodes and alerts as bus messages; vostreloverlay draws them.
.
Without a model property the elements use the default model of the
package ${VOSTREL_DEB_MODEL}.")

set(CPACK_DEBIAN_MODEL_PACKAGE_NAME "${VOSTREL_DEB_MODEL}")
set(CPACK_DEBIAN_MODEL_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_MODEL_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MODEL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_MODEL_DESCRIPTION "shipped pose models for Vostrel
A multi-person, 17-keypoint pose network (MoveNet MultiPose Lightning,
Apache-2.0) in the model format of the Vostrel library, converted from
its published weights at build time: default.onnx, and crowd.onnx, the
same network at a larger input size; both quantised to int8, each with
its float twin (default_float.onnx, crowd_float.onnx), which runtimes
without integer kernels run in its place.
.
vostrel-pose uses default.onnx when no model is named; hosts may pass a
path under /usr/share/vostrel/models/ to Vostrel::init.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vostrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
# The extension is built for one interpreter version (its file name carries
# it): the same bounds Debian's own extension packages declare.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${VOSTREL_PYTHON_VERSION_MAJOR_MINOR}~), python3 (<< ${VOSTREL_PYTHON_VERSION_NEXT}), python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "${VOSTREL_DEB_MODEL}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/cmake/debian/python/postinst" "${PROJECT_SOURCE_DIR}/cmake/debian/python/prerm")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "people pose and posture analysis for desk cameras - Python 3 package
Vostrel finds people in camera frames with a pose network, gives each
person a box and 17 body keypoints, tracks people across frames and
classifies the sitting posture of the most prominent one.
.
This package holds the Python module vostrel: a detector fed NumPy
frames (BGR, RGB, grey, NV12), the posture timeline, the model inspector,
with type information for editors and type checkers. Without a model
argument it uses the default model of the package ${VOSTREL_DEB_MODEL}.")

foreach(component IN LISTS VOSTREL_DEB_COMPONENTS)
  string(TOUPPER "${component}" upper)
  vostrel_deb_docs(${component} "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
endforeach()
if(TARGET vostrel-pose)
  # The programs' references, in place of manual pages, and how a site runs them.
  install(FILES "${PROJECT_SOURCE_DIR}/docs/vostrel-pose.md" "${PROJECT_SOURCE_DIR}/docs/vostrel-report.md"
    "${PROJECT_SOURCE_DIR}/docs/fleet.md"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/vostrel-tools" COMPONENT tools EXCLUDE_FROM_ALL)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/camera.conf"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/vostrel-tools/examples" COMPONENT tools EXCLUDE_FROM_ALL)
  # A camera as a system service. Debian 12's systemd reads packaged units
  # from /lib/systemd/system only.
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/vostrel-pose@.service" DESTINATION /lib/systemd/system
    COMPONENT tools EXCLUDE_FROM_ALL)
endif()
if(TARGET gstvostrel)
  install(FILES "${PROJECT_SOURCE_DIR}/docs/gstreamer.md" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/gstreamer1.0-vostrel"
    COMPONENT gstreamer EXCLUDE_FROM_ALL)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/${VOSTREL_DEB_RUNTIME}.lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME "${VOSTREL_DEB_RUNTIME}"
  COMPONENT runtime EXCLUDE_FROM_ALL)

include(CPack)
