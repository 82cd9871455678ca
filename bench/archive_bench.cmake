# The backup archive's pack, check and extraction beside the tar | zstd | age pipeline.
add_executable(archive_bench archive_bench.cc)
target_include_directories(archive_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(archive_bench PRIVATE internal_backup)
