# Compiler flags of a fuzzing build (VOSTREL_FUZZ), included before any
# target exists so that the library, the runtime and the harnesses are all
# compiled alike: AddressSanitizer and UndefinedBehaviorSanitizer, and the
# coverage counters libFuzzer steers by. Only the fuzz targets link libFuzzer
# itself (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VOSTREL_FUZZ needs clang: configure a fresh build folder with CC=clang CXX=clang++")
endif()

add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
