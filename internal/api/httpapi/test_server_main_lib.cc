// The test server's program (RunTestServer).
#include <cstdio>
#include <iostream>
#include <string>

#include "internal/api/httpapi/test_server.h"

// Runs a TestServer as a process that a script drives over standard streams. It blocks reading
// commands until input ends, then shuts down; the exit status is 2 for bad arguments, 1 for a
// failed start or shutdown and 0 otherwise.
int korvane::httpapi::testing::RunTestServer(int argc, char** argv) {
  korvane::httpapi::testing::TestServerOptions opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option given last without its value fails the bound check and ends in the usage branch.
    if (a == "--dir" && i + 1 < argc) {
      opts.dir = argv[++i];
    } else if (a == "--cors" && i + 1 < argc) {
      opts.cors_origins.push_back(argv[++i]);
    } else if (a == "--trusted" && i + 1 < argc) {
      opts.trusted_proxies.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s --dir DIR [--cors ORIGIN]... [--trusted PREFIX]...\n",
                   argv[0]);
      return 2;
    }
  }
  auto srv = korvane::httpapi::testing::TestServer::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "start: %s\n", srv.error().Message().c_str());
    return 1;
  }
  std::cout << "port " << (*srv)->port() << "\n";
  for (const auto& [role, text] : (*srv)->tokens())
    std::cout << "token " << role << " " << text << "\n";
  std::cout << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
    // The prefix is seven characters long, so "revoke api" yields "api". Other lines are skipped
    // without a reply.
    if (line.starts_with("revoke ")) {
      platform::Error err = (*srv)->Revoke(line.substr(7));
      std::cout << (err ? "error " + err.Message() : std::string("ok")) << "\n" << std::flush;
    }
  }
  platform::Error err = (*srv)->Shutdown();
  if (err) {
    std::fprintf(stderr, "shutdown: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
