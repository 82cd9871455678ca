# The real program's start, exec to its ready line, on an empty data directory and on a store with
# an index, beside PostgreSQL's and Redis's starts.
add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cc)
target_link_libraries(startup_bench PRIVATE internal_engine internal_catalog
  internal_index_manager internal_lease internal_storage_db Threads::Threads)
target_compile_definitions(startup_bench PRIVATE
  KORVANE_DEFAULT_BINARY_DIR="${CMAKE_BINARY_DIR}")
