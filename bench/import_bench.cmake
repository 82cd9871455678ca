# Bulk import beside ApplyMany and PostgreSQL's COPY; the PostgreSQL peer needs libpq.
find_package(PostgreSQL QUIET)
add_executable(import_bench ${CMAKE_CURRENT_LIST_DIR}/import_bench.cc)
target_link_libraries(import_bench PRIVATE internal_engine internal_catalog internal_index_manager
  internal_storage_db Threads::Threads)
if(PostgreSQL_FOUND)
  target_compile_definitions(import_bench PRIVATE KORVANE_HAVE_PQ)
  target_link_libraries(import_bench PRIVATE PostgreSQL::PostgreSQL)
endif()
