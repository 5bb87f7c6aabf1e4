# Sanitizer builds: every target of the project (program, library, tools, tests) is
# compiled and linked with the chosen sanitizers. Use a separate build folder for each:
#
#   cmake -S . -B build-asan -DMOVRA_SANITIZE=address -DMOVRA_BUILD_BENCH=OFF
#   cmake -S . -B build-tsan -DMOVRA_SANITIZE=thread  -DMOVRA_BUILD_BENCH=OFF
#
# address: AddressSanitizer with UndefinedBehaviorSanitizer; any report fails the run.
# thread:  ThreadSanitizer; Qt is not built for it, so reports inside Qt's own
#          threads are suppressed by tests/sanitizers/tsan.supp (see there why).
# The tests get the matching *SAN_OPTIONS (MOVRA_SANITIZER_TEST_ENV, used by
# movra_add_test); child processes the tests start inherit them.
set(MOVRA_SANITIZE "" CACHE STRING "Sanitizers for the whole build: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE MOVRA_SANITIZE PROPERTY STRINGS "" address thread)

set(MOVRA_SANITIZER_TEST_ENV "")
if(MOVRA_SANITIZE STREQUAL "address")
  set(movra_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  # Tests that put a shim in front with LD_PRELOAD would otherwise be refused by ASan.
  set(MOVRA_SANITIZER_TEST_ENV
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0")
elseif(MOVRA_SANITIZE STREQUAL "thread")
  set(movra_sanitize_flags -fsanitize=thread)
  set(MOVRA_SANITIZER_TEST_ENV
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp")
elseif(NOT MOVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MOVRA_SANITIZE must be address, thread or empty, not '${MOVRA_SANITIZE}'")
endif()

if(movra_sanitize_flags)
  # -O1 -g1 (after the build type's flags, so they win): line tables are all a report's
  # stacks need, and the build takes about a third less time than with -O2 -g.
  add_compile_options(${movra_sanitize_flags} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(${movra_sanitize_flags})
endif()
