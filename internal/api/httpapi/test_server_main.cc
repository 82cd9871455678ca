// The test server's program: see RunTestServer in test_server.h. Test-only.
#include "internal/api/httpapi/test_server.h"

int main(int argc, char** argv) { return korvane::httpapi::testing::RunTestServer(argc, argv); }
