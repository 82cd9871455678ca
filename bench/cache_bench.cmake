# The block cache beside the peer's LRU cache, and the table filter beside the peer's filter.
# The peers are test-and-bench-only libraries.
add_executable(cache_bench ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cc)
target_link_libraries(cache_bench PRIVATE varnel_internal_cache varnel_bloom rocksdb leveldb
  Threads::Threads)
