# A backup end to end (verify, pack, worker, restore) beside the tar | zstd | age pipeline.
add_executable(backup_bench backup_bench.cc)
target_include_directories(backup_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(backup_bench PRIVATE internal_backup internal_backup_restore)
