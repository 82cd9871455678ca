add_executable(picker_bench picker_bench.cc)
target_link_libraries(picker_bench PRIVATE varnel)
