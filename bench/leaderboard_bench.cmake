# Leaderboards beside Redis's sorted sets, the cost of an index and of its build beside writers,
# leases, and the cost of fencing player writes.
add_executable(leaderboard_bench ${CMAKE_CURRENT_LIST_DIR}/leaderboard_bench.cc)
target_link_libraries(leaderboard_bench PRIVATE internal_engine internal_catalog
  internal_index_manager internal_lease internal_storage_db CURL::libcurl Threads::Threads)
