// The real program, started as an operator starts it: in an empty directory, every listener on
// 127.0.0.1 port 0, talked to over its listeners and stopped with SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/korvane/conn.h"
#include "cmd/korvane/program_process.h"
#include "internal/config/config.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/history.grpc.pb.h"
#include "korvane/v1/lease.grpc.pb.h"
#include "korvane/v1/server.grpc.pb.h"
#include "platform/testutil/http.h"
#include "platform/testutil/source_dir.h"
#include "platform/testutil/testutil.h"
#include "platform/testutil/tls.h"
#include "platform/text/text.h"

namespace korvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace progtest;

// Sends one request and returns the answer as text. After the program has exited,
// ServesThenStopsOnSigterm takes an empty string from it as the sign that nothing answers on the
// HTTP port any more.
std::string Http(const std::string& address, const std::string& method, const std::string& path) {
  return testutil::HttpRequest(address, method, path);
}

// A ListCollections call with token; its status.
grpc::Status ListCollections(const std::string& address, const std::string& token) {
  std::ostringstream err;
  std::optional<Conn> conn = NewConn(address, false, token, err);
  // A connection that cannot be set up is reported as INTERNAL with NewConn's message as its text.
  // A caller that expects success or UNAUTHENTICATED therefore fails and prints the reason,
  // instead of mistaking a setup problem for the server's answer.
  if (!conn) return grpc::Status(grpc::StatusCode::INTERNAL, err.str());
  auto stub = v1::DataService::NewStub(conn->channel());
  auto ctx = conn->Context(std::chrono::seconds(10));
  v1::ListCollectionsResponse resp;
  return stub->ListCollections(ctx.get(), v1::ListCollectionsRequest(), &resp);
}

// Output of a shell command, standard error included.
std::string Shell(const std::string& cmd) {
  std::string out;
  // The redirection is added at the end of cmd, so in a pipeline it covers the last command only:
  // for "curl ... | python3 ..." python's errors are captured and curl's are not. The exit status
  // is dropped, so callers judge by the text alone.
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return "cannot run " + cmd;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// "command -v" prints where curl is found and prints nothing when it is missing, so empty output
// means no curl.
bool HaveCurl() { return Shell("command -v curl") != ""; }

// curl of url with args: the body, then a line with the status and the content type.
std::string Curl(const std::string& url, const std::string& args = "") {
  // The doubled backslash lets curl, not C++, expand the line feed. It comes on top of the body's
  // own: a body of "x" and a line feed gives "x", an empty line, then "200 text/plain". Tests look
  // for a line feed and the status, which a number inside the body would not match. The URL is in
  // single quotes, while args goes to the shell as it is, so callers quote inside it.
  return Shell("curl -s -w '\\n%{http_code} %{content_type}' " + args + " '" + url + "'");
}

// The history page of one record over gRPC, as "entry first_ms last_ms" lines.
std::string HistoryPage(const std::string& address, const std::string& token,
                        const v1::RecordRef& ref) {
  // A failed connection or call returns its error text in place of the page, so the comparison in
  // the test fails and shows what went wrong.
  std::ostringstream err;
  std::optional<Conn> conn = NewConn(address, false, token, err);
  if (!conn) return err.str();
  auto stub = v1::HistoryService::NewStub(conn->channel());
  auto ctx = conn->Context(std::chrono::seconds(10));
  v1::ListHistoryRequest req;
  *req.mutable_ref() = ref;
  v1::ListHistoryResponse resp;
  grpc::Status st = stub->ListHistory(ctx.get(), req, &resp);
  if (!st.ok()) return st.error_message();
  std::string out;
  for (const v1::HistoryEntry& e : resp.entries()) {
    out += std::to_string(e.entry()) + " " + std::to_string(e.first_time()) + " " +
           std::to_string(e.last_time()) + "\n";
  }
  return out;
}

// The same lines from the HTTP API's history page, read by curl and python3's json module.
std::string CurlHistoryPage(const std::string& http, const std::string& token,
                            const std::string& path) {
  // With -f an HTTP error yields no body, so json.load fails and its traceback becomes the result,
  // which cannot equal a real page. The script rounds because seconds held as a float may land
  // just under the whole millisecond, and truncating would then be one off from the gRPC numbers.
  // It uses double quotes only, since the shell holds it in single quotes.
  return Shell("curl -sf -H 'Authorization: Bearer " + token + "' 'http://" + http + path +
               "' | python3 -c '"
               "import datetime, json, sys\n"
               "ms = lambda t: round(datetime.datetime.fromisoformat(t.replace(\"Z\", "
               "\"+00:00\")).timestamp() * 1000)\n"
               "for e in json.load(sys.stdin)[\"entries\"]:\n"
               "    print(e[\"entry\"], ms(e[\"first_time\"]), ms(e[\"last_time\"]))'");
}

// Runs one case of program_peer.py, or of another script of python3-grpcio clients beside it;
// its output, ending "ok\n" on success.
std::string Peer(const std::string& address, const std::string& token, const std::string& c,
                 const std::string& more = "", const std::string& script = "program_peer.py") {
  const char* python = std::getenv("KORVANE_PYTHON");
  // The same variable and default that Program() uses to find the binary; the script gets the
  // pygen directory below it as its first argument.
  const char* bin = std::getenv("KORVANE_BINARY_DIR");
  // gRPC's own log lines are turned off because standard error is merged into the output, and
  // several tests compare that output with "ok" exactly. The extra arguments are left unquoted so
  // that one string can carry several: "rb 1000 1" reaches the script as three.
  std::string cmd = "GRPC_VERBOSITY=NONE " +
                    std::string(python != nullptr ? python : "/usr/bin/python3") + " '" +
                    platform::testutil::SourceDir() + "/cmd/korvane/" + script + "' '" +
                    (bin != nullptr ? bin : KORVANE_DEFAULT_BINARY_DIR) + "/pygen' " + address +
                    " " + token + " " + c + " " + more + " 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "cannot run " + cmd;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  // The script's exit status is not passed on, so the closing "ok" line is the only sign of
  // success a test has.
  return out;
}

// Gives each test a directory of its own, in which it starts the program. A Process is a local of
// the test body, so it is killed if need be and reaped before the members below are destroyed.
class ProgramTest : public ::testing::Test {
 protected:
  // Child processes inherit this environment. A token set in the shell that runs the tests would
  // otherwise reach tools started here without one and change their result.
  void SetUp() override {
    ::unsetenv("KORVANE_TOKEN");
    ::unsetenv("KORVANE_TOKEN_FILE");
    // Port 0 makes the kernel pick a free port, so tests running side by side do not collide; the
    // real addresses are then read from the program's log. No data directory is named, and the
    // tests find the data in "data" below the working directory.
    std::ofstream(dir_ / "korvane.yaml") << "listen: 127.0.0.1:0\n"
                                            "http:\n  listen: 127.0.0.1:0\n"
                                            "wire_listen: 127.0.0.1:0\n"
                                            "metrics:\n  prometheus_listen: 127.0.0.1:0\n"
                                            "debug:\n  pprof_listen: 127.0.0.1:0\n"
                                            "history:\n  granularity_seconds: 1\n";
  }

  // Must stay above dir_, which is initialised from its path: members are initialised in the order
  // of their declaration.
  platform::testutil::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

// One long run checks the listeners, the files and the shutdown; a second start then checks what
// persists. The steps build on each other: the peer cases leave the record whose history is read
// later, and the drain case has to come last because it stops the server.
TEST_F(ProgramTest, ServesThenStopsOnSigterm) {
  fs::path data = dir_ / "data";
  std::string id;
  {
    Process p(dir_, {"-config", "korvane.yaml"});
    // WaitFor returns an empty string once the output ends without the line, so a program that
    // fails to start ends the wait, and the assertion prints what it said.
    std::string ready = p.WaitFor("korvane is ready");
    ASSERT_NE(ready, "") << p.Output();
    // Attr looks for the key with a space before it and "=" after it, so "listen" does not match
    // inside a longer key such as "wire_listen". The value ends at the next space.
    std::string listen = Attr(ready, "listen");
    id = Attr(ready, "instance_id");
    std::string token = Read(data / "initial-admin-token");
    // This has to stop the test when the file is missing or empty, because pop_back on an empty
    // string is undefined.
    ASSERT_FALSE(token.empty());
    token.pop_back();  // the line feed
    grpc::Status call = ListCollections(listen, token);
    EXPECT_TRUE(call.ok()) << call.error_message();
    // An unknown token has to be refused; otherwise the success above would not show that the
    // token was what let the call in.
    call = ListCollections(listen, "krv_0000000000000000_nope");
    EXPECT_EQ(call.error_code(), grpc::StatusCode::UNAUTHENTICATED) << call.error_message();
    // The server-information service needs no token and names the wire listener's port.
    {
      std::ostringstream err;
      auto conn = NewConn(listen, false, "", err);
      ASSERT_TRUE(conn);
      auto stub = v1::ServerService::NewStub(conn->channel());
      // A plain context, not one from conn->Context as in the other calls, and the connection was
      // made with an empty token: the test adds no credentials to this call.
      grpc::ClientContext ctx;
      v1::GetInfoResponse info;
      grpc::Status st = stub->GetInfo(&ctx, v1::GetInfoRequest(), &info);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(info.instance_id(), id);
      EXPECT_EQ(info.server_version(), "0.1.0");
      std::string wire = Attr(ready, "wire");
      ASSERT_NE(wire, "") << ready;
      // The text after the last colon is the port, so a listener on port 4000 compares "4000" with
      // the number in the reply.
      EXPECT_EQ(std::to_string(info.wire_port()), wire.substr(wire.rfind(':') + 1));
    }
    // Tokens made through the admin service, as an operator makes them.
    {
      std::string env = "KORVANE_TOKEN=" + token;
      auto [code, out] = RunToEnd(
          dir_, {"token", "create", "-addr", listen, "-name", "s", "-role", "server"}, {env});
      EXPECT_EQ(code, 0) << out;
      EXPECT_NE(out.find("Created token \"s\""), std::string::npos) << out;
      std::tie(code, out) = RunToEnd(dir_, {"token", "list", "-addr", listen}, {env});
      EXPECT_EQ(code, 0) << out;
      EXPECT_NE(out.find(" s "), std::string::npos) << out;
      EXPECT_NE(out.find("all\n"), std::string::npos) << out;
    }
    EXPECT_EQ(Peer(listen, token, "limits"), "ok\n");
    EXPECT_EQ(Peer(listen, token, "pings"), "ok\n");
    EXPECT_EQ(Peer(listen, token, "history"), "ok\n");
    // The block below reads record r1 of peer/hist, which this test does not write itself. It
    // comes from the peer cases, so they have to run first.
    EXPECT_EQ(Peer(listen, token, "transact"), "ok\n");
    {
      // Two writes and the rollback: three entries, the same over both transports.
      v1::RecordRef ref;
      ref.set_namespace_("peer");
      ref.set_collection("hist");
      ref.set_id("r1");
      std::string page = HistoryPage(listen, token, ref);
      // HistoryPage writes one line for each entry, so the line feeds count the entries. The page
      // must also begin with entry 3, which means the newest comes first.
      EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 3) << page;
      EXPECT_EQ(page.rfind("3 ", 0), 0u) << page;
      // Without curl only the comparison is left out here; the listener checks further down record
      // the failure.
      if (HaveCurl()) {
        EXPECT_EQ(CurlHistoryPage(Attr(ready, "http"), token,
                                  "/v1/collections/peer/hist/records/r1/history"),
                  page);
      }
    }
    EXPECT_EQ(Read(data / "INSTANCE_ID"), id + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((data / "INSTANCE_ID").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 means that only the owner
    // can read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data / "initial-admin-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(p.Output().find("created the initial admin token; store it somewhere safe"),
              std::string::npos);
    EXPECT_NE(p.Output().find((data / "initial-admin-token").string()), std::string::npos);

    // WaitFor searches all the output since the start, so it makes no difference whether these
    // lines were printed before or after the ready line. Both carry a "listen" of their own, hence
    // one lookup for each line.
    std::string metrics = Attr(p.WaitFor("prometheus metrics"), "listen");
    std::string pprof = Attr(p.WaitFor("profiling endpoints are on"), "listen");
    std::string http = Attr(ready, "http");
    ASSERT_NE(http, "") << ready;
    if (!HaveCurl()) {
      // A failure and not a skip, so that a machine without curl does not seem to have checked
      // these listeners. The rest of the test still runs.
      ADD_FAILURE() << "curl is missing: the HTTP listeners are not checked";
    } else {
      EXPECT_EQ(Curl("http://" + http + "/v1/health"),
                "{\"status\":\"ok\"}\n\n200 application/json; charset=utf-8");
      std::string info = Curl("http://" + http + "/v1/info");
      EXPECT_NE(info.find("\"instance_id\":\"" + id + "\""), std::string::npos) << info;
      std::string scrape = Curl("http://" + metrics + "/metrics");
      EXPECT_NE(scrape.find("\n200 text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
          << scrape;
      EXPECT_NE(scrape.find("korvane_"), std::string::npos) << scrape;
      std::string post = Curl("http://" + metrics + "/metrics", "-X POST");
      EXPECT_NE(post.find("\n405 "), std::string::npos) << post;
      std::string varnel = Curl("http://" + pprof + "/debug/varnel");
      EXPECT_NE(varnel.find("\n200 text/plain; charset=utf-8"), std::string::npos) << varnel;
      EXPECT_NE(varnel.find("wire calls: "), std::string::npos) << varnel;
    }

    // The store admits one process: a recovery token needs the server stopped.
    auto [code, out] = RunToEnd(dir_, {"reset-admin-token", "-config", "korvane.yaml"});
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("korvane: cannot open the database (is the server still running?)"),
              std::string::npos)
        << out;

    // The peer sends SIGTERM once its health watch and a subscription are open, and sees the
    // drain end both.
    EXPECT_EQ(Peer(listen, token, "drain", std::to_string(p.pid())), "ok\n");
    // The peer has already sent SIGTERM, so this may be a second one arriving during the drain,
    // and the exit code must still be 0. The call is needed to reap the child and read that code.
    // Until then its pid cannot pass to another process, so the signal cannot hit a stranger.
    EXPECT_EQ(p.Terminate(), 0) << p.Output();
    // Terminate has joined the reader thread, which runs to the end of the output, so the log is
    // complete here. A text missing from it was not printed.
    std::string log = p.Output();
    EXPECT_EQ(log.find("graceful shutdown timed out"), std::string::npos) << log;
    size_t down = log.find("msg=\"shutting down\""), stopped = log.find("msg=stopped");
    // Both positions are checked before they are compared: a missing "stopped" would be npos, the
    // largest value, and would pass the order check below.
    ASSERT_NE(down, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(down, stopped);
    EXPECT_EQ(Http(http, "GET", "/v1/health"), "");
  }
  // A second start keeps the identity and writes no token file, even after the file was gone.
  fs::remove(data / "initial-admin-token");
  auto [code, out] = RunToEnd(dir_, {"reset-admin-token", "-config", "korvane.yaml"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Created admin token \"recovery-admin\""), std::string::npos);
  // The tool prints the token on a line of its own, after an empty line and indented by two
  // spaces. The 4 skips the two line feeds and the two spaces, and the token runs to the next line
  // feed.
  size_t at = out.find("\n\n  ") + 4;
  std::string recovery = out.substr(at, out.find('\n', at) - at);
  // The first start gave no command and this one names "serve"; both must bring the server up.
  Process p(dir_, {"serve", "-config", "korvane.yaml"});
  std::string ready = p.WaitFor("korvane is ready");
  ASSERT_NE(ready, "") << p.Output();
  EXPECT_EQ(Attr(ready, "instance_id"), id);
  grpc::Status st = ListCollections(Attr(ready, "listen"), recovery);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(fs::exists(data / "initial-admin-token"));
  EXPECT_EQ(p.Terminate(), 0);
}

TEST_F(ProgramTest, TLSOnEveryClientListener) {
  ASSERT_OK(testutil::WriteSelfSignedCertificate((dir_ / "cert.pem").string(),
                                                 (dir_ / "key.pem").string()));
  // A relative certificate path is read beside the configuration file.
  std::ofstream(dir_ / "tls.yaml") << "listen: 127.0.0.1:0\nhttp:\n  listen: 127.0.0.1:0\n"
                                      "wire_listen: 127.0.0.1:0\n"
                                      "tls:\n  cert_file: cert.pem\n  key_file: key.pem\n";
  Process p(dir_, {"-config", "tls.yaml"});
  std::string ready = p.WaitFor("korvane is ready");
  ASSERT_NE(ready, "") << p.Output();
  EXPECT_EQ(Attr(ready, "tls"), "true") << ready;
  std::string token = Read(dir_ / "data" / "initial-admin-token");
  ASSERT_FALSE(token.empty());
  token.pop_back();
  // Through the extra argument the peer gets the certificate and the wire listener's address, so
  // the one case has what it needs to reach both listeners. The path is quoted for the shell.
  EXPECT_EQ(Peer(Attr(ready, "listen"), token, "tls",
                 "'" + (dir_ / "cert.pem").string() + "' " + Attr(ready, "wire")),
            "ok\n");
  const std::string http = Attr(ready, "http");
  ASSERT_NE(http, "") << ready;
  // The handshake offers TLS 1.1 as both its lowest and its highest version, so the server cannot
  // settle on a newer one and has to refuse with the protocol version alert.
  EXPECT_THAT(testutil::TryTLSHandshake(std::stoi(http.substr(http.rfind(':') + 1)), TLS1_1_VERSION,
                                        TLS1_1_VERSION),
              ::testing::HasSubstr("alert protocol version"));
  if (!HaveCurl()) {
    ADD_FAILURE() << "curl is missing: HTTPS is not checked";
  } else {
    // The certificate is self-signed, so curl accepts it only when told through --cacert to trust
    // that very file. The time limit ends a request that gets no answer.
    EXPECT_EQ(Curl("https://" + http + "/v1/health",
                   "--max-time 60 --cacert '" + (dir_ / "cert.pem").string() + "'"),
              "{\"status\":\"ok\"}\n\n200 application/json; charset=utf-8");
  }
  EXPECT_EQ(p.Terminate(), 0) << p.Output();
}

TEST_F(ProgramTest, BusyHTTPPortServesNothing) {
  // This socket takes a port and keeps it until the program has ended, so the program's HTTP
  // listener cannot get it. The other two listeners use port 0, which leaves the HTTP one as the
  // only conflict.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The bind asked for port 0, so the port the kernel chose is known only from getsockname, and it
  // comes in network byte order.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::ofstream(dir_ / "busy.yaml")
      << "listen: 127.0.0.1:0\nhttp:\n  listen: " << busy << "\nwire_listen: 127.0.0.1:0\n";
  auto [code, out] = RunToEnd(dir_, {"-config", "busy.yaml"});
  ::close(fd);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("listen on " + busy + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find("korvane is ready"), std::string::npos) << out;
  // Found before anything was created.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(ProgramTest, CommandLine) {
  // The configuration file named here does not exist, yet the exit code must be 0: "version" has
  // to work without reading it.
  auto [code, out] = RunToEnd(dir_, {"version", "-config", "/nowhere"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.rfind("korvane 0.1.0 (commit ", 0), 0u) << out;
  EXPECT_NE(out.find(", protocol 1-1)\n"), std::string::npos);
  EXPECT_EQ(RunToEnd(dir_, {"-h"}).first, 2);

  std::ofstream(dir_ / "bad.yaml") << "cache_size_mb: 1\nlog:\n  level: INFO\n";
  std::tie(code, out) = RunToEnd(dir_, {"-config", "bad.yaml", "-log-file", "k.log"});
  EXPECT_EQ(code, 1);
  // With -log-file the complaint goes to the file, so the terminal must stay empty. The file is
  // then checked for the heading at its start and for a list item about log.level.
  EXPECT_EQ(out, "");
  std::string log = Read(dir_ / "k.log");
  EXPECT_EQ(log.rfind("korvane: invalid configuration:\n  - ", 0), 0u) << log;
  EXPECT_NE(log.find("\n  - log.level"), std::string::npos) << log;

  std::tie(code, out) = RunToEnd(dir_, {"token", "list"});
  // Wrong usage ends with 2, as -h does above, while the bad configuration ended with 1. The last
  // check makes sure that none of these runs created the data directory.
  EXPECT_EQ(code, 2) << out;
  std::tie(code, out) = RunToEnd(dir_, {"token"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out.rfind("usage:\n", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(ProgramTest, LibraryLogLinesKeepTheJSONFormat) {
  std::ofstream(dir_ / "json.yaml") << "listen: 127.0.0.1:0\nhttp:\n  listen: \"\"\n"
                                       "wire_listen: \"off\"\nlog:\n  format: json\n";
  Process p(dir_, {"-config", "json.yaml"});
  std::string ready = p.WaitFor("korvane is ready");
  ASSERT_NE(ready, "") << p.Output();
  // Attr reads key=value lines and cannot parse JSON, so the address is cut out by hand. The
  // searched text is 10 characters long, and the value ends at the next quote.
  const size_t at = ready.find("\"listen\":\"") + 10;
  const std::string listen = ready.substr(at, ready.find('"', at) - at);
  std::string token = Read(dir_ / "data" / "initial-admin-token");
  ASSERT_FALSE(token.empty());
  token.pop_back();
  // Requests whose strings are not UTF-8: the library refuses each and says so.
  std::ostringstream err;
  std::optional<Conn> conn = NewConn(listen, false, token, err);
  ASSERT_TRUE(conn) << err.str();
  auto stub = v1::DataService::NewStub(conn->channel());
  for (int i = 0; i < 20; i++) {
    auto ctx = conn->Context(std::chrono::seconds(10));
    v1::ListCollectionsRequest req;
    // The bytes FF and FE cannot occur in UTF-8, so no reading of this string is valid.
    req.set_namespace_("\xff\xfe");
    v1::ListCollectionsResponse resp;
    EXPECT_FALSE(stub->ListCollections(ctx.get(), req, &resp).ok());
  }
  EXPECT_EQ(p.Terminate(), 0) << p.Output();
  const std::string log = p.Output();
  std::istringstream lines(log);
  int protobuf = 0;
  for (std::string line; std::getline(lines, line);) {
    // A rough test for one JSON object a line: a line that a library wrote to standard error in
    // its own format would not start and end with braces, and neither would an empty one.
    EXPECT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
    if (line.find("\"component\":\"protobuf\"") != std::string::npos) protobuf++;
  }
  // The two bounds work together: at least one line shows that the library's messages reach the
  // log, and fewer than the 20 requests shows that they are limited.
  EXPECT_GE(protobuf, 1) << log;
  EXPECT_LT(protobuf, 20) << "one a second, not one a message:\n" << log;
}

// A GET over HTTP with the token, as curl prints it.
std::string BearerCurl(const std::string& address, const std::string& token,
                       const std::string& path) {
  // The header is in single quotes because Curl hands its args to the shell unquoted, and the
  // header holds spaces.
  return Curl("http://" + address + path, "-H 'Authorization: Bearer " + token + "'");
}

TEST_F(ProgramTest, BulkImportsThroughTheServer) {
  // Replaces the file written by SetUp, leaving out the metrics, profiling and history settings.
  std::ofstream(dir_ / "korvane.yaml") << "listen: 127.0.0.1:0\n"
                                          "http:\n  listen: 127.0.0.1:0\n"
                                          "wire_listen: 127.0.0.1:0\n";
  fs::path imports = dir_ / "data" / "db" / "import";
  {
    Process p(dir_, {"-config", "korvane.yaml"});
    std::string ready = p.WaitFor("korvane is ready");
    ASSERT_NE(ready, "") << p.Output();
    std::string listen = Attr(ready, "listen"), http = Attr(ready, "http");
    std::string token = Read(dir_ / "data" / "initial-admin-token");
    token.pop_back();

    std::string out = Peer(listen, token, "import", "", "bulk_peer.py");
    ASSERT_TRUE(out.ends_with("ok\n")) << out;
    // The peer prints what the test needs ahead of its "ok", which is why only the end of the
    // output is checked. "player " has 7 characters, and the 32 after them are the id.
    std::string player = out.substr(out.find("player ") + 7, 32);
    std::string rec = "/v1/collections/game/stats/records/" + player;
    std::string got = BearerCurl(http, token, rec);
    EXPECT_NE(got.find("\"score\":7777"), std::string::npos) << got;
    got = BearerCurl(http, token, rec + "/history");
    EXPECT_NE(got.find("\"entry\":1"), std::string::npos) << got;
    EXPECT_NE(got.find("\"created\":true"), std::string::npos) << got;
    got = BearerCurl(http, token, "/v1/collections/game/stats/leaderboards/score/" + player);
    // The figures fit scores from 0 to 14999 with the highest first: 14999 - 7777 = 7222 players
    // stand above this one, so its rank is 7223 of 15000.
    EXPECT_NE(got.find("\"rank\":7223"), std::string::npos) << got;
    EXPECT_NE(got.find("\"total\":15000"), std::string::npos) << got;

    out = Peer(listen, token, "refused", "", "bulk_peer.py");
    EXPECT_TRUE(out.ends_with("ok\n")) << out;
    // is_empty throws for a path that does not exist, so the directory has to be there and hold
    // nothing: neither the finished import nor the refused ones may leave files.
    EXPECT_TRUE(fs::is_empty(imports));

    out = Peer(listen, token, "open", "", "bulk_peer.py");
    ASSERT_TRUE(out.ends_with("ok\n")) << out;
    std::string id = out.substr(out.find("import ") + 7, 32);
    // The import left open has an entry named after its id, which shows that there was something
    // for the next start to remove.
    EXPECT_TRUE(fs::exists(imports / id));
    EXPECT_EQ(p.Terminate(), 0) << p.Output();
  }
  // Work files never outlive the process that made them.
  Process p(dir_, {"-config", "korvane.yaml"});
  ASSERT_NE(p.WaitFor("korvane is ready"), "") << p.Output();
  EXPECT_FALSE(fs::exists(imports));
  EXPECT_EQ(p.Terminate(), 0);
}

// The history, rollback and purge tools against the running program, as an operator uses them.
TEST_F(ProgramTest, HistoryRollbackAndPurgeTools) {
  Process p(dir_, {"-config", "korvane.yaml"});
  std::string ready = p.WaitFor("korvane is ready");
  ASSERT_NE(ready, "") << p.Output();
  const std::string listen = Attr(ready, "listen");
  std::string token = Read(dir_ / "data" / "initial-admin-token");
  ASSERT_FALSE(token.empty());
  token.pop_back();
  const std::string env = "KORVANE_TOKEN=" + token;
  std::ostringstream conn_err;
  std::optional<Conn> conn = NewConn(listen, false, token, conn_err);
  ASSERT_TRUE(conn) << conn_err.str();
  auto data = v1::DataService::NewStub(conn->channel());
  auto leases = v1::LeaseService::NewStub(conn->channel());
  // A lambda that returns a value cannot use ASSERT, so it records the message with EXPECT and
  // returns the result, and the caller's ASSERT_TRUE ends the test.
  auto call_ok = [](const grpc::Status& st) {
    EXPECT_TRUE(st.ok()) << st.error_message();
    return st.ok();
  };
  auto limit = std::chrono::seconds(10);

  for (auto [name, kind] : {std::pair{"players", v1::COLLECTION_KIND_PLAYER},
                            {"bank", v1::COLLECTION_KIND_PLAYER},
                            {"world", v1::COLLECTION_KIND_GLOBAL}}) {
    v1::EnsureCollectionRequest req;
    req.set_namespace_("game");
    req.set_collection(name);
    req.set_kind(kind);
    v1::EnsureCollectionResponse resp;
    // The context is a temporary that lives to the end of the whole statement, long enough for a
    // blocking call. Each call gets a new one, since a gRPC client context serves one call only.
    ASSERT_TRUE(call_ok(data->EnsureCollection(conn->Context(limit).get(), req, &resp)));
  }
  // Every write below comes after this time, which history covers.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Waits for the clock to pass the noted millisecond. A write made within it could count as
  // existing at that time, and the rollback to it would then not remove the record.
  while (std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() <= before) {
  }
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  // The same 16 bytes as the 32 hex digits above: gRPC requests take the raw bytes, the tools take
  // the text.
  const std::string player("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  auto apply = [&](const std::string& coll, const std::string& key, bool is_player, int v) {
    v1::ApplyRequest req;
    req.mutable_ref()->set_namespace_("game");
    req.mutable_ref()->set_collection(coll);
    if (is_player) {
      req.mutable_ref()->set_player(key);
    } else {
      req.mutable_ref()->set_id(key);
    }
    v1::Operation* op = req.add_operations();
    op->set_field("v");
    op->mutable_set()->set_long_value(v);
    v1::ApplyResponse resp;
    return call_ok(data->Apply(conn->Context(limit).get(), req, &resp));
  };
  // The values and targets are counted on later. The two records in world are what the rollback
  // removes; the two of the player, written once each, give the purge its 2 records, 2 history
  // entries and 2 change log entries.
  ASSERT_TRUE(apply("players", player, true, 1));
  ASSERT_TRUE(apply("bank", player, true, 2));
  ASSERT_TRUE(apply("world", "a", false, 3));
  ASSERT_TRUE(apply("world", "b", false, 4));

  auto run = [&](std::vector<std::string> args) {
    // Puts the address right after the tool's name, so {"history", "-ns", ...} becomes "history
    // -addr ... -ns ...". args must hold at least the name.
    args.insert(args.begin() + 1, {"-addr", listen});
    return RunToEnd(dir_, std::move(args), {env});
  };
  auto [code, out] = run({"history", "-ns", "game", "-coll", "world", "-key", "a"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.rfind("TIME (UTC)", 0), 0u) << out;
  // The dash before the arrow stands for no earlier value: the record was created by this write,
  // which set v to 3.
  EXPECT_NE(out.find("  initial-admin  1       created, v - -> 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nHistory is kept from "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" (UTC).\n")) << out;

  // A dry run changes nothing; -apply removes what did not exist then.
  const std::string to = platform::text::FormatRFC3339Millis(before);
  std::tie(code, out) = run({"rollback", "-to", to, "-ns", "game", "-coll", "world"});
  EXPECT_EQ(code, 0) << out;
  // The first 10 characters are the date and the 8 from position 11 the time; the letter between
  // them and the milliseconds are not printed. The line shows the time twice, and the test expects
  // UTC in both places.
  std::string start = "Rolling back to " + to.substr(0, 10) + " " + to.substr(11, 8) + " UTC (" +
                      to.substr(0, 10) + " " + to.substr(11, 8) + " UTC).\n";
  EXPECT_EQ(out, start +
                     "  game.world a: did not exist then: removed\n"
                     "  game.world b: did not exist then: removed\n"
                     "Would change 2 of 2 records checked.\n"
                     "Undoes changes made by: initial-admin\n"
                     "Nothing was changed. Add -apply to make these changes.\n");
  std::tie(code, out) = run({"rollback", "-to", to, "-ns", "game", "-coll", "world", "-apply"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\nChanged 2 of 2 records checked.\nUndoes changes made by: initial-admin\n"),
            std::string::npos)
      << out;
  v1::GetRequest get;
  get.mutable_ref()->set_namespace_("game");
  get.mutable_ref()->set_collection("world");
  get.mutable_ref()->set_id("a");
  v1::GetResponse got;
  ASSERT_TRUE(call_ok(data->Get(conn->Context(limit).get(), get, &got)));
  EXPECT_FALSE(got.found());
  std::tie(code, out) = run({"rollback", "-to", "90m", "-ns", "game", "-coll", "world"});
  // The store is only moments old, so 90 minutes ago lies before its history begins. The tool has
  // to refuse, not treat the records as absent at that time.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.rfind("korvane: history only goes back to ", 0), 0u) << out;

  // The purge: confirmed only with -yes, refused while the player is online.
  std::tie(code, out) = run({"purge", "-player", uuid});
  EXPECT_EQ(code, 2) << out;
  get.mutable_ref()->set_collection("players");
  get.mutable_ref()->set_player(player);
  ASSERT_TRUE(call_ok(data->Get(conn->Context(limit).get(), get, &got)));
  EXPECT_TRUE(got.found()) << "nothing was erased without -yes";
  v1::AcquireLeaseRequest acquire;
  acquire.set_player(player);
  acquire.set_holder_id("lobby");
  acquire.set_holder_name("lobby-1");
  acquire.set_player_name("Steve");
  v1::AcquireLeaseResponse lease;
  // Holding the lease is what makes the player online. The refusal below names the holder_name
  // given here, lobby-1, and not the holder_id.
  ASSERT_TRUE(call_ok(leases->Acquire(conn->Context(limit).get(), acquire, &lease)));
  std::tie(code, out) = run({"purge", "-player", uuid, "-yes"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "korvane: this player is online on lobby-1; they must leave first\n");
  v1::ReleaseLeaseRequest release;
  release.set_player(player);
  release.set_holder_id("lobby");
  // The release carries the holder and the epoch that Acquire returned, so that it refers to this
  // very lease. The purge that was refused before goes through after it.
  release.set_epoch(lease.epoch());
  v1::ReleaseLeaseResponse released;
  ASSERT_TRUE(call_ok(leases->Release(conn->Context(limit).get(), release, &released)));
  std::tie(code, out) = run({"purge", "-player", uuid, "-yes"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "Erased player 01234567-89ab-cdef-0123-456789abcdef: 2 records, 2 history entries, 2 "
            "change log entries.\n");
  ASSERT_TRUE(call_ok(data->Get(conn->Context(limit).get(), get, &got)));
  EXPECT_FALSE(got.found());
  std::tie(code, out) = run({"history", "-ns", "game", "-coll", "players", "-key", uuid});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.rfind("No history.\nTIME (UTC)", 0), 0u) << out;
  EXPECT_NE(p.Output().find("msg=\"player purged\""), std::string::npos);

  EXPECT_EQ(p.Terminate(), 0) << p.Output();
}

// The counts of the rollback tool's closing line, as "checked N changed N failed N" (for a dry
// run "to_change" instead of "changed").
std::string ToolCounts(const std::string& out) {
  unsigned long long n = 0, checked = 0, failed = 0;
  // The tool's wording tells a dry run from an applied one. The line feed in front ties the match
  // to the start of a line.
  const bool dry = out.find("\nWould change ") != std::string::npos;
  size_t at = out.find(dry ? "\nWould change " : "\nChanged ");
  if (at == std::string::npos) return "no closing line in " + out;
  // The + 1 steps over that line feed. "Would change 3 of 4" gives n = 3 and checked = 4, and the
  // result is "checked 4 to_change 3 failed 0".
  if (sscanf(out.c_str() + at + 1, dry ? "Would change %llu of %llu" : "Changed %llu of %llu", &n,
             &checked) != 2) {
    return "unreadable closing line in " + out;
  }
  size_t f = out.find("; ", at);
  // A "; " counts only before the end of the closing line, so text on later lines is not read as a
  // failure count. Without one, failed stays 0.
  if (f != std::string::npos && f < out.find('\n', at + 1)) {
    sscanf(out.c_str() + f, "; %llu FAILED", &failed);
  }
  return "checked " + std::to_string(checked) + (dry ? " to_change " : " changed ") +
         std::to_string(n) + " failed " + std::to_string(failed);
}

// The same from purge_peer.py's "progress checked to_change changed failed" line.
std::string PeerCounts(const std::string& out, bool dry) {
  unsigned long long checked = 0, to_change = 0, changed = 0, failed = 0;
  size_t at = out.find("progress ");
  if (at == std::string::npos || sscanf(out.c_str() + at, "progress %llu %llu %llu %llu", &checked,
                                        &to_change, &changed, &failed) != 4) {
    return "no progress line in " + out;
  }
  // Only one of the two middle numbers is used: "progress 4 3 0 0" from a dry run becomes "checked
  // 4 to_change 3 failed 0", the same form as ToolCounts gives, so both can be compared with one
  // string.
  return "checked " + std::to_string(checked) + (dry ? " to_change " : " changed ") +
         std::to_string(dry ? to_change : changed) + " failed " + std::to_string(failed);
}

// What follows key on its line of out.
std::string After(const std::string& out, const std::string& key) {
  // Takes the first place where key and a space occur, wherever on the line that is. "epoch 5"
  // gives "5", and a missing key gives an empty string.
  size_t at = out.find(key + " ");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return out.substr(at, out.find('\n', at) - at);
}

// A python3-grpcio client sets up records, history and an online player; a rollback through the
// tool and one through the client's own stream count alike, dry and applied. After the purge,
// curl finds only the deletion entries about the player in the change feed, no record, an empty
// history page and no player.
TEST_F(ProgramTest, RollbackByToolAndStreamAgreeAndPurgeIsSeenOverHTTP) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is missing";
  Process p(dir_, {"-config", "korvane.yaml"});
  std::string ready = p.WaitFor("korvane is ready");
  ASSERT_NE(ready, "") << p.Output();
  const std::string listen = Attr(ready, "listen"), http = Attr(ready, "http");
  std::string token = Read(dir_ / "data" / "initial-admin-token");
  ASSERT_FALSE(token.empty());
  token.pop_back();
  auto peer = [&](const std::string& c, const std::string& more = "") {
    return Peer(listen, token, c, more, "purge_peer.py");
  };
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-addr", listen});
    return RunToEnd(dir_, std::move(args), {"KORVANE_TOKEN=" + token});
  };

  std::string out = peer("setup");
  ASSERT_TRUE(out.ends_with("ok\n")) << out;
  const std::string before = After(out, "before"), epoch = After(out, "epoch");
  const std::string player = After(out, "player");
  // The cuts below need all 32 digits, since substr throws when it starts beyond the end. They
  // give the dashed form with groups of 8, 4, 4, 4 and 12.
  ASSERT_EQ(player.size(), 32u) << out;
  const std::string uuid = player.substr(0, 8) + "-" + player.substr(8, 4) + "-" +
                           player.substr(12, 4) + "-" + player.substr(16, 4) + "-" +
                           player.substr(20);
  // The tool takes the time as text and the peer takes the milliseconds themselves, so both roll
  // back to the same instant.
  const std::string to = platform::text::FormatRFC3339Millis(std::stoll(before));
  const std::string found = BearerCurl(http, token, "/v1/players/" + uuid);
  EXPECT_NE(found.find("\"Steve\""), std::string::npos) << found;

  // The same records in ra and rb, all four checked: the player online (its removal fails), q
  // created after the time (removed), r changed after it (restored), s not changed since.
  struct Run {
    const char* name;
    bool apply;
    const char* want;
  };
  // The dry run comes first because applying changes the records. It counts the player, q and r as
  // 3 to change and finds no failure, as it attempts nothing. Applied, the player's removal fails,
  // which leaves 2 changed and 1 failed.
  for (const Run& r : {Run{"dry run", false, "checked 4 to_change 3 failed 0"},
                       Run{"applied", true, "checked 4 changed 2 failed 1"}}) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args{"rollback", "-to", to, "-ns", "ra", "-coll", "players"};
    if (r.apply) args.push_back("-apply");
    auto [code, got] = tool(args);
    // One failed record is enough for exit code 1, even though the others were changed.
    EXPECT_EQ(code, r.apply ? 1 : 0) << got;
    EXPECT_EQ(ToolCounts(got), r.want) << got;
    // The peer works on rb, the tool on ra, so neither run disturbs the other's counts. The last
    // argument says whether to apply.
    out = peer("rollback", "rb " + before + (r.apply ? " 1" : " 0"));
    ASSERT_TRUE(out.ends_with("ok\n")) << out;
    EXPECT_EQ(PeerCounts(out, !r.apply), r.want) << out;
    EXPECT_NE(got.find("Undoes changes made by: " + After(out, "actors") + "\n"), std::string::npos)
        << got << out;
  }

  // Uses the epoch printed by the setup case; while the player is online the purge would be
  // refused.
  out = peer("release", epoch);
  ASSERT_TRUE(out.ends_with("ok\n")) << out;
  auto [code, erased] = tool({"purge", "-player", uuid, "-yes"});
  ASSERT_EQ(code, 0) << erased;
  // The 2 records are the player's in ra and in rb, still there because the rollbacks could not
  // remove them while the player was online. The later counts on the line are left open.
  EXPECT_EQ(erased.rfind("Erased player " + uuid + ": 2 records, ", 0), 0u) << erased;

  // The feed as a client reads it: of the player only the two deletions the scrub left.
  std::string feed = Shell(
      "curl -sf -H 'Authorization: Bearer " + token + "' 'http://" + http +
      "/v1/changes?after=0&wait=0&limit=1000' | python3 -c '"
      "import json, sys\n"
      "changes = json.load(sys.stdin)[\"changes\"]\n"
      "mine = [c for c in changes if c[\"key\"] == \"" +
      uuid +
      "\"]\n"
      "print(\"player\", \" \".join(c[\"namespace\"] + (\" deleted\" if c.get(\"deleted\") else "
      "\" written\") for c in mine))\n"
      "print(\"others\", len(changes) - len(mine))'");
  EXPECT_EQ(After(feed, "player"), "ra deleted rb deleted") << feed;
  // Other changes must remain in the feed. That shows the purge left them alone, and that the feed
  // was really read.
  EXPECT_NE(After(feed, "others"), "0") << feed;
  const std::string rec = "/v1/collections/ra/players/records/" + uuid;
  std::string got = BearerCurl(http, token, rec);
  EXPECT_TRUE(got.ends_with("\n404 application/json; charset=utf-8")) << got;
  got = BearerCurl(http, token, rec + "/history");
  // The record itself answers 404, but its history page answers 200 with an empty list, so a
  // reader of the history sees no error after a purge.
  EXPECT_TRUE(got.ends_with("\n200 application/json; charset=utf-8")) << got;
  EXPECT_NE(got.find("\"entries\":[]"), std::string::npos) << got;
  got = BearerCurl(http, token, "/v1/players/" + uuid);
  EXPECT_TRUE(got.ends_with("\n404 application/json; charset=utf-8")) << got;
  EXPECT_NE(got.find("PLAYER_NOT_FOUND"), std::string::npos) << got;

  EXPECT_EQ(p.Terminate(), 0) << p.Output();
}

}  // namespace
}  // namespace korvane::cmd
