// The real peers against the test server program: curl, the Python websockets package with a
// raw socket client, and Node's ws. Each script prints "ok"; a missing peer skips its test.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/testutil/testutil.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Runs the command; its output, and its exit status in *rc.
std::string RunCommand(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::array<char, 4096> buf;
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  int status = pclose(p);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class PeerTest : public ::testing::Test {
 protected:
  void Expect(const std::string& cmd) {
    int rc = 0;
    std::string out = RunCommand(cmd, &rc);
    if (rc == 77) GTEST_SKIP() << out;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(out.ends_with("ok\n")) << out;
  }
  std::string Server() const {
    return "'" + Env("KORVANE_BINARY_DIR") + "/internal/api/httpapi/korvane_http_test_server'";
  }
  std::string Src(const char* file) const {
    return "'" + Env("KORVANE_SOURCE_DIR") + "/internal/api/httpapi/" + file + "'";
  }
  platform::testutil::TempDir dir_;
};

TEST_F(PeerTest, Curl) {
  Expect("bash " + Src("peer_curl.sh") + " " + Server() + " " + dir_.path());
}

class PythonPeer : public PeerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PythonPeer, WebSocket) {
  std::string py = Env("KORVANE_PYTHON");
  if (py.empty()) GTEST_SKIP() << "KORVANE_PYTHON not set";
  Expect(py + " " + Src("peer_ws.py") + " " + Server() + " " + dir_.path() + " " + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, PythonPeer,
                         ::testing::Values("requests", "header_auth", "subscriptions",
                                           "silent_auth", "raw_no_pong"));

TEST_F(PeerTest, NodeWs) {
  int rc = 0;
  RunCommand("command -v node", &rc);
  if (rc != 0) GTEST_SKIP() << "node is missing";
  Expect("node " + Src("peer_ws.js") + " '" + Env("KORVANE_SOURCE_DIR") +
         "/scripts/npm/node_modules' " + Server() + " " + dir_.path());
}

}  // namespace
