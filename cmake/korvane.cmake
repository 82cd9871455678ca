# korvane_library(<name> [SRCS ...] [DEPS ...] [COPTS ...])
#   One package = one static library (a shared one with KORVANE_SHARED_LIBS). Without sources
#   it is an interface library.
#   The repository root is the include root: #include "varnel/internal/base/internal_key.h".
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;COPTS" ${ARGN})
  if(ARG_SRCS)
    add_library(${name} ${KORVANE_LIBRARY_TYPE} ${ARG_SRCS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_COPTS)
      target_compile_options(${name} PRIVATE ${ARG_COPTS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvane_test(<name> SRCS ... [DEPS ...] [LABELS ...] [NO_TSAN])
#   A GoogleTest executable registered with CTest, test by test.
#   NO_TSAN: not registered in a ThreadSanitizer build (for tests whose threads run inside
#   uninstrumented libraries such as gRPC, where the sanitizer reports only false races).
function(korvane_test name)
  cmake_parse_arguments(ARG "NO_TSAN" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # The test environment rides on the launcher: gtest_discover_tests (CMake 3.25) splits an
  # ENVIRONMENT list into separate properties, so only its first variable would be set.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env
    "KORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "KORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "KORVANE_PYTHON=${KORVANE_SYSTEM_PYTHON}" "KORVANE_UNREAD_ERRORS=abort")
  set(props)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_NO_TSAN AND KORVANE_SANITIZE MATCHES "thread")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()
