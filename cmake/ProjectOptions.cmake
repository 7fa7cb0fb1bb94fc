# Warning flags for the project's own targets; third-party headers come in as system includes.
add_library(mavlen_warnings INTERFACE)
target_compile_options(mavlen_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wpedantic>
  $<$<BOOL:${MAVLEN_WERROR}>:-Werror>)

# One GoogleTest executable per test folder; every test is registered with CTest.
function(mavlen_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main mavlen_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
