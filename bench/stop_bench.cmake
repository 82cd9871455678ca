# A stop of the running program with open streams and WebSocket connections, beside one with
# none.
add_executable(stop_bench ${CMAKE_CURRENT_LIST_DIR}/stop_bench.cc)
target_include_directories(stop_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(stop_bench PRIVATE proto_korvane_v1_grpc gRPC::grpc++ Threads::Threads)
add_dependencies(stop_bench korvane)
