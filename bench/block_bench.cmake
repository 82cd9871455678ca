# Row and columnar data blocks beside LevelDB's own block path (a one-block table).
add_executable(block_bench ${CMAKE_CURRENT_SOURCE_DIR}/block_bench.cc)
target_link_libraries(block_bench PRIVATE varnel_sstable_rowblk varnel_sstable_colblk leveldb)
