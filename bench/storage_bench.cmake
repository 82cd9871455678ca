# The storage handle's durable writes, batches, scans, pacing and opens beside PostgreSQL, Redis
# and the raw fdatasync rate.
add_executable(storage_bench storage_bench.cc)
target_link_libraries(storage_bench PRIVATE internal_storage_db internal_storage_fs varnel
  varnel_internal_cache Threads::Threads)
