// The RPC test server's program: see RunTestServer in test_server.h. Test-only.
#include "internal/api/grpcapi/server.h"
#include "internal/api/grpcapi/test_server.h"

int main(int argc, char** argv) {
  korvane::grpcapi::PollQueuesOnTheirOwnThreads();
  return korvane::grpcapi::testing::RunTestServer(argc, argv);
}
