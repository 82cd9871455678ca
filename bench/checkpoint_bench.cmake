# A checkpoint of a store under write load on varnel beside RocksDB's (peer for benchmarks only).
find_library(KORVANE_ROCKSDB_LIB rocksdb)
if(KORVANE_ROCKSDB_LIB)
  add_executable(checkpoint_bench checkpoint_bench.cc)
  target_include_directories(checkpoint_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(checkpoint_bench PRIVATE varnel ${KORVANE_ROCKSDB_LIB} Threads::Threads)
endif()
