# One place that registers a test and gives it its environment.
#
# movra_add_test(<name> SOURCES <files...> [LIBS <targets...>] [GBK] [QT] [PLAIN]
#                [TIMEOUT <seconds>] [LABELS <labels...>] [ARGS <arguments...>])
#   LABELS  the test's group for `ctest -L`: unit (the default: in-process, no
#           window shown), gui (drives a dialog window) or e2e (real child processes:
#           the program, the library's link, the host simulator, the HTTP sink)
#   GBK   narrow literals of the test compile to GBK bytes (byte-exact file checks)
#   QT    a Qt Test executable (run headless); otherwise GoogleTest with gtest_main
#   PLAIN a program of its own (its main decides; exit status 0 passes)
#   ARGS  the arguments the test runs the executable with
#
# Every test runs headless (QT_QPA_PLATFORM=offscreen) and finds the built program,
# library and tools through MOVRA_BIN_DIR and MOVRA_LIB_DIR; in a sanitizer build it
# also gets the sanitizer's options. Each test makes and removes its own temporary
# directory.
function(movra_add_test name)
  cmake_parse_arguments(T "GBK;QT;PLAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  movra_strict_warnings(${name})
  if(T_GBK)
    movra_gbk_literals(${name})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(T_QT)
    target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  elseif(T_PLAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests AUTOMOC ON)
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MOVRA_BIN_DIR=${PROJECT_BINARY_DIR}/bin;MOVRA_LIB_DIR=${PROJECT_BINARY_DIR}/lib;MOVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};${MOVRA_SANITIZER_TEST_ENV}")
endfunction()
