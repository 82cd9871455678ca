add_executable(crash_loop crash_loop.cc crash_loop_engine.cc crash_loop_txn.cc)
target_link_libraries(crash_loop PRIVATE varnel varnel_wal varnel_record platform_sync
  internal_engine internal_catalog internal_storage_db Threads::Threads)
