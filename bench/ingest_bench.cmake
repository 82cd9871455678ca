# Ingestion of finished tables on varnel beside RocksDB's moved-file ingestion (peer for
# benchmarks only).
find_library(KORVANE_ROCKSDB_LIB rocksdb)
if(KORVANE_ROCKSDB_LIB)
  add_executable(ingest_bench ingest_bench.cc)
  target_include_directories(ingest_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(ingest_bench PRIVATE varnel ${KORVANE_ROCKSDB_LIB} Threads::Threads)
endif()
