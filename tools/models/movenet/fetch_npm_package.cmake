# Brings an npm package tarball into a download cache, checked by its SHA-256.
#   cmake -DNPM=npm -DNPM_PACKAGE=name@version -DFILE=<cache>/x.tgz -DSHA256=<hex> -P fetch_npm_package.cmake
# A cached file with the right checksum is reused without npm or the network;
# any other is fetched anew, which needs npm (NPM empty or *-NOTFOUND: none).
foreach(var NPM_PACKAGE FILE SHA256)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "fetch_npm_package: ${var} is not set")
  endif()
endforeach()

if(EXISTS "${FILE}")
  file(SHA256 "${FILE}" have)
  if(have STREQUAL SHA256)
    return()
  endif()
  message(STATUS "fetch_npm_package: ${FILE} has checksum ${have}, fetching again")
  file(REMOVE "${FILE}")
endif()

if(NOT NPM)
  message(FATAL_ERROR "fetch_npm_package: npm is needed to fetch ${NPM_PACKAGE} into ${FILE} "
    "(or place the tarball with SHA-256 ${SHA256} there)")
endif()

get_filename_component(dir "${FILE}" DIRECTORY)
string(RANDOM LENGTH 8 tag)
set(tmp "${dir}/.fetch-${tag}")
file(MAKE_DIRECTORY "${tmp}")
# Lifecycle scripts never run: the tarball is only read as data.
execute_process(
  COMMAND "${NPM}" pack "${NPM_PACKAGE}" --ignore-scripts --silent --pack-destination "${tmp}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB packed "${tmp}/*.tgz")
list(LENGTH packed count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
  file(REMOVE_RECURSE "${tmp}")
  message(FATAL_ERROR "fetch_npm_package: npm pack ${NPM_PACKAGE} failed (${rc}): ${err}")
endif()
file(SHA256 "${packed}" got)
if(NOT got STREQUAL SHA256)
  file(REMOVE_RECURSE "${tmp}")
  message(FATAL_ERROR "fetch_npm_package: ${NPM_PACKAGE} has SHA-256 ${got}, expected ${SHA256}")
endif()
file(RENAME "${packed}" "${FILE}")
file(REMOVE_RECURSE "${tmp}")
