# Our table writers and readers beside the peer libraries' (test-and-bench-only libraries).
add_executable(sstable_bench ${CMAKE_CURRENT_LIST_DIR}/sstable_bench.cc)
target_link_libraries(sstable_bench PRIVATE varnel_sstable varnel_bloom varnel_internal_cache
  leveldb rocksdb)
