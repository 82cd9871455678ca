# The server's own layers beside their baselines: the fast wire codecs beside the standard
# protobuf runtime, the latency histogram beside plain atomic counters, the index skip list
# beside std::map.
add_executable(fastpb_bench ${CMAKE_CURRENT_LIST_DIR}/fastpb_bench.cc)
target_link_libraries(fastpb_bench PRIVATE internal_api_fastpb proto_korvane_v1)
add_executable(hist_bench ${CMAKE_CURRENT_LIST_DIR}/hist_bench.cc)
target_link_libraries(hist_bench PRIVATE internal_latency Threads::Threads)
add_executable(index_bench ${CMAKE_CURRENT_LIST_DIR}/index_bench.cc)
target_link_libraries(index_bench PRIVATE internal_index)
