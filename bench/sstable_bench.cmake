# The columnar table writer beside the peer's table builder (a test-and-bench-only library).
add_executable(sstable_bench ${CMAKE_CURRENT_LIST_DIR}/sstable_bench.cc)
target_link_libraries(sstable_bench PRIVATE varnel_sstable varnel_bloom leveldb)
