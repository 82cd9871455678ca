# Record history beside PostgreSQL; history_bench_nohistory is the same program over an engine
# built with the history step stubbed out, the baseline of the write cost.
find_package(PostgreSQL QUIET)
if(PostgreSQL_FOUND)
  set(KORVANE_HISTORY_BENCH_DEPS internal_catalog internal_storage_db internal_keys
    PostgreSQL::PostgreSQL Threads::Threads)
  add_executable(history_bench ${CMAKE_CURRENT_LIST_DIR}/history_bench.cc)
  target_link_libraries(history_bench PRIVATE internal_engine ${KORVANE_HISTORY_BENCH_DEPS})

  file(GLOB KORVANE_ENGINE_SRCS ${CMAKE_SOURCE_DIR}/internal/engine/*.cc)
  list(FILTER KORVANE_ENGINE_SRCS EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  add_library(internal_engine_nohistory STATIC ${KORVANE_ENGINE_SRCS})
  target_compile_definitions(internal_engine_nohistory PRIVATE KORVANE_BENCH_NO_HISTORY)
  target_include_directories(internal_engine_nohistory PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(internal_engine_nohistory PUBLIC platform_errors platform_logging
    platform_random platform_sync platform_text internal_catalog internal_index_manager internal_lease
    internal_dberr internal_keys internal_latency internal_record internal_storage_codec
    internal_storage_db internal_storage_storagepb proto_korvane_v1 platform_minlz varnel_vfs xxhash
    internal_players OpenSSL::Crypto)
  add_executable(history_bench_nohistory ${CMAKE_CURRENT_LIST_DIR}/history_bench.cc)
  target_link_libraries(history_bench_nohistory PRIVATE internal_engine_nohistory
    ${KORVANE_HISTORY_BENCH_DEPS})
endif()
