# The history tool against the running program, start of the process included.
add_executable(history_cli_bench ${CMAKE_CURRENT_LIST_DIR}/history_cli_bench.cc)
target_include_directories(history_cli_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(history_cli_bench PRIVATE proto_korvane_v1_grpc gRPC::grpc++)
add_dependencies(history_cli_bench korvane)
