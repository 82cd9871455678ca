# The record engine beside PostgreSQL and Redis; the PostgreSQL peer needs libpq.
find_package(PostgreSQL QUIET)
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc)
target_link_libraries(engine_bench PRIVATE internal_engine internal_catalog internal_storage_db
  internal_index_manager internal_lease internal_keys Threads::Threads)
if(PostgreSQL_FOUND)
  target_compile_definitions(engine_bench PRIVATE KORVANE_HAVE_PQ)
  target_link_libraries(engine_bench PRIVATE PostgreSQL::PostgreSQL)
endif()
