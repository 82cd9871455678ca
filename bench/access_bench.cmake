# Access control and request metrics beside their baselines: the gate's Authenticate beside a
# bare SHA-256, a metrics scrape beside the bare directory walk.
add_executable(metrics_bench ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cc)
target_link_libraries(metrics_bench PRIVATE internal_metrics Threads::Threads)
add_executable(auth_bench ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cc)
target_link_libraries(auth_bench PRIVATE internal_auth OpenSSL::Crypto Threads::Threads)
