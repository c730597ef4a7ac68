# The README's build and install commands give the layout it describes, also
# in a build folder that scripts/test.sh configured for /usr first: the
# library goes to <prefix>/lib, not to lib/<multiarch>.
# Inputs: SOURCE_DIR, WORK_DIR, GENERATOR.
include(${CMAKE_CURRENT_LIST_DIR}/../support/install_moved.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(STRINGS "${SOURCE_DIR}/README.md" readme)
set(configure "")
set(install "")
foreach(line IN LISTS readme)
  if(configure STREQUAL "" AND line MATCHES "^    cmake -S \\. -B build ")
    set(configure "${line}")
  elseif(install STREQUAL "" AND line MATCHES "^    cmake --install ")
    set(install "${line}")
  endif()
endforeach()
if(configure STREQUAL "" OR install STREQUAL "")
  message(FATAL_ERROR "README.md has no `cmake -S . -B build` and `cmake --install` lines")
endif()
if(install MATCHES "--prefix")
  message(FATAL_ERROR "README.md installs with --prefix, which keeps the configured library folder: ${install}")
endif()
if(NOT configure MATCHES "-DCMAKE_INSTALL_PREFIX=([^ ]+)")
  message(FATAL_ERROR "README.md configures no install prefix: ${configure}")
endif()
set(readme_prefix "${CMAKE_MATCH_1}")

# As scripts/test.sh leaves the build folder (the library alone, to be quick).
set(build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=/usr -DVOSTREL_BUILD_TESTS=OFF -DVOSTREL_BUILD_BENCH=OFF -DVOSTREL_BUILD_TOOLS=OFF
    -DVOSTREL_BUILD_PYTHON=OFF)
# Then the README's line, on that folder and with a scratch prefix.
string(REGEX REPLACE "^    cmake " "" arguments "${configure}")
string(REPLACE "-S . -B build " "-S ${SOURCE_DIR} -B ${build} " arguments "${arguments}")
string(REPLACE "-DCMAKE_INSTALL_PREFIX=${readme_prefix}" "-DCMAKE_INSTALL_PREFIX=${WORK_DIR}/prefix" arguments
       "${arguments}")
separate_arguments(arguments UNIX_COMMAND "${arguments}")
run(${CMAKE_COMMAND} ${arguments})
file(STRINGS "${build}/CMakeCache.txt" libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
if(NOT libdir STREQUAL "CMAKE_INSTALL_LIBDIR:PATH=lib")
  message(FATAL_ERROR "after the README's configure line the library folder is ${libdir}")
endif()
message(STATUS "the README's commands install into <prefix>/lib")
