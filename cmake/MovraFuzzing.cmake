# Fuzz targets for AFL++ (see tests/fuzz/README.md). With MOVRA_FUZZ on, every C++
# file of the build gets gcc's basic-block hook, which tests/fuzz/aflcoverage.c
# (linked into every program of the build) feeds into AFL++'s coverage map, and each
# fuzz target links AFL++'s runtime and its driver for the libFuzzer-style entry
# point. Use a build folder of its own:
#
#   cmake -S . -B build-fuzz -DMOVRA_FUZZ=ON -DMOVRA_SANITIZE=address -DMOVRA_BUILD_BENCH=OFF
#
# The replay tests of the fuzz targets are built in every build, fuzzing or not.
option(MOVRA_FUZZ "Build the AFL++ fuzz targets (tests/fuzz)" OFF)

if(MOVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "MOVRA_FUZZ uses gcc's -fsanitize-coverage=trace-pc; configure with gcc")
  endif()
  find_file(MOVRA_AFL_RUNTIME afl-compiler-rt.o PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH REQUIRED)
  find_file(MOVRA_AFL_DRIVER libAFLDriver.a PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH REQUIRED)
  add_library(movra_fuzz_coverage OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/aflcoverage.c)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc>)
  link_libraries(movra_fuzz_coverage)
endif()
