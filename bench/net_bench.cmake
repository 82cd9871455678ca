# The transports end to end beside their peers: rpc_bench (wire and gRPC) and http_bench (HTTP
# and WebSocket), both against the server program started on 127.0.0.1 port 0.
find_package(PostgreSQL QUIET)
add_library(bench_net STATIC ${CMAKE_CURRENT_LIST_DIR}/net_bench.cc)
target_link_libraries(bench_net PUBLIC internal_api_wire proto_korvane_v1 CURL::libcurl
  Threads::Threads)
target_compile_definitions(bench_net PRIVATE KORVANE_PROGRAM="$<TARGET_FILE:korvane>")
if(PostgreSQL_FOUND)
  target_compile_definitions(bench_net PRIVATE KORVANE_HAVE_PQ)
  target_link_libraries(bench_net PRIVATE PostgreSQL::PostgreSQL)
endif()

add_executable(rpc_bench ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cc)
target_link_libraries(rpc_bench PRIVATE bench_net proto_korvane_v1_grpc)
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cc)
target_link_libraries(http_bench PRIVATE bench_net)
# Both start the server program.
add_dependencies(rpc_bench korvane)
add_dependencies(http_bench korvane)

# A run of every row with tiny counts and its peers where they are installed, so that the
# programs cannot rot between the runs by hand. Not under ThreadSanitizer: the server's and the
# client's gRPC threads run in the uninstrumented library.
if(NOT KORVANE_SANITIZE MATCHES "thread")
  add_test(NAME rpc_bench_smoke COMMAND rpc_bench --smoke)
  add_test(NAME http_bench_smoke COMMAND http_bench --smoke)
  set_tests_properties(rpc_bench_smoke http_bench_smoke PROPERTIES TIMEOUT 300 LABELS smoke)
endif()
