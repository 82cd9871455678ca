# Transactions of the record engine and the coordinator beside PostgreSQL and Redis; the
# PostgreSQL peer needs libpq.
find_package(PostgreSQL QUIET)
add_executable(txn_bench ${CMAKE_CURRENT_LIST_DIR}/txn_bench.cc)
target_link_libraries(txn_bench PRIVATE internal_coord internal_engine internal_catalog internal_dberr
  internal_storage_db internal_keys internal_lease Threads::Threads)
if(PostgreSQL_FOUND)
  target_compile_definitions(txn_bench PRIVATE KORVANE_HAVE_PQ)
  target_link_libraries(txn_bench PRIVATE PostgreSQL::PostgreSQL)
endif()
