# One folder of src/ is one subsystem: the OBJECT library vostrel_<folder>,
# assembled with the others into libvostrel.so. Its sources include the
# public headers, their own folder and the folders of the subsystems they use
# (and of what those use), each as "<folder>/<header>.h", and nothing else of
# src/: an include across the layering of docs/architecture.md does not
# compile. The include root of a subsystem is a folder of the build tree
# holding one link, <folder> -> src/<folder>, since a path to src/ itself
# would show every folder.
#
# vostrel_add_subsystem(<folder> SOURCES <file>... [USES <folder>...] [LIBS <library>...])
#   USES  the subsystems whose headers this one includes (their objects must
#         be linked too: an OBJECT library's objects reach only the targets
#         that link it directly)
#   LIBS  other libraries it needs, OpenCV modules as a rule
# The target is appended to the global property VOSTREL_SUBSYSTEMS.
function(vostrel_add_subsystem folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(target vostrel_${folder})
  set(root "${PROJECT_BINARY_DIR}/subsystems/${folder}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${folder}" "${root}/${folder}" SYMBOLIC)
  add_library(${target} OBJECT ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${root}" "${PROJECT_SOURCE_DIR}/include")
  list(TRANSFORM ARG_USES PREPEND vostrel_)
  target_link_libraries(${target} PUBLIC ${ARG_USES} ${ARG_LIBS})
  # Marks compiling the library rather than using it (the public header's export macro).
  target_compile_definitions(${target} PRIVATE VOSTREL_BUILDING)
  set_property(GLOBAL APPEND PROPERTY VOSTREL_SUBSYSTEMS ${target})
endfunction()
