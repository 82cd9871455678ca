# korvane_fuzz(<name> SRCS ... [DEPS ...] [MAX_LEN <bytes>] [NO_TSAN])
#   A fuzz target: SRCS define LLVMFuzzerTestOneInput and fuzz::Seeds (see fuzz/fuzz.h).
#   Its committed seeds live in <package>/testdata/fuzz/<name>/: the generated ones
#   (`build/<package>/<name> --write-seeds <that directory>`) and every input that once failed,
#   kept under a name that says what it found.
#
#   Normal build: <name> links the replay driver (fuzz/replay_main.cc) and the test <name>_seeds
#   runs the generated seeds and the committed files once.
#   Fuzz build (-DKORVANE_FUZZ=ON, clang, `make fuzz`): <name> is a libFuzzer program, built by
#   the target korvane_fuzz_targets; fuzz_targets.txt in the build directory lists every target
#   for scripts/fuzz as "<name> <program> <seed directory> <max input length>".
#   MAX_LEN: the largest input libFuzzer tries (default 4096); formats of large blocks need more.
#   NO_TSAN: the seed test is not registered in a ThreadSanitizer build (for targets that run
#   mostly inside uninstrumented libraries, as korvane_test's NO_TSAN).
set(KORVANE_FUZZ_SUPPORT_SRC ${CMAKE_SOURCE_DIR}/fuzz/fuzz.cc)
set(KORVANE_FUZZ_REPLAY_SRC ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
set(KORVANE_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
file(WRITE ${KORVANE_FUZZ_LIST} "")
if(KORVANE_FUZZ)
  add_custom_target(korvane_fuzz_targets)
endif()

function(korvane_fuzz name)
  cmake_parse_arguments(ARG "NO_TSAN" "MAX_LEN" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name})
  if(KORVANE_FUZZ)
    add_executable(${name} ${ARG_SRCS} ${KORVANE_FUZZ_SUPPORT_SRC})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(korvane_fuzz_targets ${name})
    file(APPEND ${KORVANE_FUZZ_LIST} "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${seeds} ${ARG_MAX_LEN}\n")
  else()
    add_executable(${name} ${ARG_SRCS} ${KORVANE_FUZZ_SUPPORT_SRC} ${KORVANE_FUZZ_REPLAY_SRC})
    if(NOT (ARG_NO_TSAN AND KORVANE_SANITIZE MATCHES "thread"))
      add_test(NAME ${name}_seeds COMMAND ${name} ${seeds})
      # As in the unit tests, an error dropped unread fails the replay.
      set_tests_properties(${name}_seeds PROPERTIES LABELS fuzz
        ENVIRONMENT KORVANE_UNREAD_ERRORS=abort)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
