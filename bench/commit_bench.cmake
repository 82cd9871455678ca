# The commit pipeline against two peer libraries (installed for tests and benchmarks only).
find_library(KORVANE_ROCKSDB_LIB rocksdb)
find_library(KORVANE_LEVELDB_LIB leveldb)
if(KORVANE_ROCKSDB_LIB AND KORVANE_LEVELDB_LIB)
  add_executable(commit_bench commit_bench.cc)
  target_link_libraries(commit_bench PRIVATE varnel varnel_wal ${KORVANE_ROCKSDB_LIB}
    ${KORVANE_LEVELDB_LIB} Threads::Threads)
endif()
