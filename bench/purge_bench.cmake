# Player purge beside PostgreSQL deleting the same rows.
find_package(PostgreSQL QUIET)
if(PostgreSQL_FOUND)
  add_executable(purge_bench ${CMAKE_CURRENT_LIST_DIR}/purge_bench.cc)
  target_link_libraries(purge_bench PRIVATE internal_engine internal_catalog internal_storage_db
    platform_text PostgreSQL::PostgreSQL Threads::Threads)
endif()
# A collection rollback beside PostgreSQL applying the same updates.
if(PostgreSQL_FOUND)
  add_executable(rollback_bench ${CMAKE_CURRENT_LIST_DIR}/rollback_bench.cc)
  target_link_libraries(rollback_bench PRIVATE internal_rollback internal_coord internal_engine
    internal_catalog internal_storage_db PostgreSQL::PostgreSQL Threads::Threads)
endif()
