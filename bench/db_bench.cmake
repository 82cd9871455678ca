# Store workloads on varnel beside two peer libraries (installed for tests and benchmarks only).
find_library(KORVANE_ROCKSDB_LIB rocksdb)
find_library(KORVANE_LEVELDB_LIB leveldb)
if(KORVANE_ROCKSDB_LIB AND KORVANE_LEVELDB_LIB)
  add_executable(db_bench db_bench.cc db_bench_peers.cc db_bench_varnel.cc)
  target_include_directories(db_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(db_bench PRIVATE varnel varnel_bloom ${KORVANE_ROCKSDB_LIB} ${KORVANE_LEVELDB_LIB}
    Threads::Threads)
  # A short run of every workload, so that the program cannot rot between the runs by hand.
  add_test(NAME db_bench_smoke COMMAND db_bench --num=20000 --engine=all
    --write_buffer_size=1048576 --settle_seconds=5 --progress=false)
endif()
