# quaverlin_module(<name> [DEPS <targets>...])
#   The folder's *.cpp become the static library quaverlin_<name>; headers sit
#   beside their sources and are included as "<name>/<file>.hpp" from src/.
function(quaverlin_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(quaverlin_${name} STATIC ${sources})
  target_include_directories(quaverlin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quaverlin_${name} PUBLIC ${ARG_DEPS})
  quaverlin_warnings(quaverlin_${name})
  set_property(GLOBAL APPEND PROPERTY QUAVERLIN_MODULES quaverlin_${name})
endfunction()

# quaverlin_test(<name> [SERIAL] [DEPS <targets>...])
#   The folder's *.cpp become the GoogleTest program test_<name>, registered with ctest.
#   SERIAL: its tests run alone (programs that drive a real display and browser
#   engine, whose timings do not survive a machine full of parallel tests).
function(quaverlin_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  quaverlin_warnings(test_${name})
  # Each test carries its program's name as a label (ctest -L <name>).
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUAVERLIN_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS ${name} RUN_SERIAL ${serial})
endfunction()

# quaverlin_bench(<name> [DEPS <targets>...])
function(quaverlin_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${sources})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark quaverlin_bench_support)
  quaverlin_warnings(bench_${name})
endfunction()

function(quaverlin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(QUAVERLIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quaverlin_reuse_net_headers(<target>...)
#   Targets whose sources include Asio or Beast: they link their compiled part
#   and reuse the one precompiled header of src/boost_net.
function(quaverlin_reuse_net_headers)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PUBLIC quaverlin_boost_net)
    if(QUAVERLIN_PCH)
      target_precompile_headers(${target} REUSE_FROM quaverlin_boost_net)
    endif()
  endforeach()
endfunction()
