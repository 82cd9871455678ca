/*
 * Checks grant and role parsing as plain functions, then runs the token subcommand end to end
 * against a real server on a loopback port whose admin service is an in-memory fake. The fixture
 * registers the fake, starts the server and sets KORVANE_TOKEN; its Token helper adds the address
 * and empties the captured streams, so a test compares the output of its latest command. Calls
 * arrive on the server's threads and meet the test's thread at the fake's mutex. The
 * reset-admin-token test works on a store on disk instead, and authenticates with the secret that
 * was printed.
 */
#include "cmd/korvane/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cmd/korvane/conn.h"
#include "internal/api/grpcapi/server.h"
#include "internal/api/rpc/admin_service.h"
#include "internal/auth/token_store.h"
#include "internal/server/storage.h"
#include "platform/testutil/free_port.h"
#include "platform/testutil/testutil.h"
#include "platform/testutil/tls.h"

namespace korvane::cmd {
namespace {

namespace fs = std::filesystem;

TEST(Grant, ParseAndFormat) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused with err
    std::string err;
  };
  // The second row covers three rules at once: a lone * becomes *.*, blanks around field names are
  // trimmed, and the empty item between two commas is dropped. An empty field list, as in
  // "net.chat:w:", formats without the trailing colon.
  const Case cases[] = {
      {"shop.*:RW", "shop.*:read_write", ""},
      {"*:read: name , ,kills", "*.*:read:name,kills", ""},
      {"example.stats:r", "example.stats:read", ""},
      {"a.b.c:Read-Write", "a.b.c:read_write", ""},
      {"net.chat:w:", "net.chat:write", ""},
      {"a.b:read:x:y", "", "grant \"a.b:read:x:y\": use <namespace>.<collection>:"},
      {"shop", "", "grant \"shop\": use"},
      {"shop:read", "", "grant \"shop:read\": \"shop\" must be <namespace>.<collection>"},
      {"a.b:owner", "", "grant \"a.b:owner\": access must be read, write or read_write"},
  };
  for (const auto& c : cases) {
    auto g = ParseGrant(c.text);
    if (c.canonical.empty()) {
      ASSERT_FALSE(g) << c.text;
      // rfind from position 0 can match only at the start, so this is a prefix test; the message
      // may go on after the expected text.
      EXPECT_EQ(g.error().Message().rfind(c.err, 0), 0u) << g.error().Message();
    } else {
      ASSERT_OK(g) << c.text;
      EXPECT_EQ(FormatGrant(*g), c.canonical);
    }
  }
}

TEST(Role, ParseAndName) {
  EXPECT_EQ(ParseRole("READONLY"), v1::ROLE_READ_ONLY);
  EXPECT_EQ(ParseRole("read-only"), v1::ROLE_READ_ONLY);
  EXPECT_EQ(ParseRole("Api"), v1::ROLE_API);
  EXPECT_EQ(ParseRole("owner"), std::nullopt);
  EXPECT_EQ(RoleName(v1::ROLE_READ_ONLY), "read_only");
  EXPECT_EQ(RoleName(v1::ROLE_UNSPECIFIED), "unspecified");
  EXPECT_EQ(RoleName(static_cast<v1::Role>(42)), "42");
}

// An admin service that keeps its tokens in memory and remembers what it was sent.
class FakeAdmin final : public rpc::AdminServiceServer {
 public:
  rpc::StatusOr<v1::ListTokensResponse> ListTokens(rpc::CallContext& call,
                                                   const v1::ListTokensRequest&) override {
    // Note locks mu itself and std::mutex is not recursive, so it has to run before this handler
    // takes the lock.
    Note(call);
    std::lock_guard l(mu);
    v1::ListTokensResponse r;
    for (const auto& t : tokens) *r.add_tokens() = t;
    return r;
  }
  rpc::StatusOr<v1::CreateTokenResponse> CreateToken(rpc::CallContext& call,
                                                     const v1::CreateTokenRequest& req) override {
    Note(call);
    std::lock_guard l(mu);
    // Counted before the refusal below, so Creates() gives the requests that reached the service,
    // refused ones included.
    creates++;
    if (req.name() == "refuse") {
      return rpc::Fail(rpc::StatusCode::kInvalidArgument, "the name is not wanted here");
    }
    v1::Token t;
    // The first token gets 00000000000000a0 and the second 00000000000000a1: sixteen characters
    // while there are fewer than ten tokens. The tests spell these ids out and rely on that
    // numbering.
    t.set_id("00000000000000a" + std::to_string(tokens.size()));
    t.set_name(req.name());
    t.set_role(req.role());
    *t.mutable_grants() = req.grants();
    t.set_rate_limit(req.rate_limit());
    // A fixed time keeps the CREATED column the same on each run.
    t.set_created_at(1700000000000);
    tokens.push_back(t);
    v1::CreateTokenResponse r;
    *r.mutable_token() = t;
    r.set_secret("krv_" + t.id() + "_secret");
    return r;
  }
  rpc::StatusOr<v1::RevokeTokenResponse> RevokeToken(rpc::CallContext& call,
                                                     const v1::RevokeTokenRequest& req) override {
    Note(call);
    std::lock_guard l(mu);
    v1::RevokeTokenResponse r;
    // Erasing invalidates the iterator, so the loop must leave at once. An unknown id is no error
    // here: existed stays false and the tool has to turn that into a failure.
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
      if (it->id() == req.id()) {
        tokens.erase(it);
        r.set_existed(true);
        break;
      }
    }
    return r;
  }

  // Each call overwrites the value of the one before, and a call without the header is recorded as
  // an empty string.
  void Note(rpc::CallContext& call) {
    std::lock_guard l(mu);
    const std::string* a = call.Metadata("authorization");
    authorization = a ? *a : "";
  }

  // For the test's thread: the calls ran on the server's.
  std::string Authorization() {
    std::lock_guard l(mu);
    return authorization;
  }
  int Creates() {
    std::lock_guard l(mu);
    return creates;
  }

  // Guards the three fields below, which the server's threads write while the test's thread reads.
  std::mutex mu;
  std::vector<v1::Token> tokens;
  std::string authorization;
  int creates = 0;
};

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadAll(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

class TokenToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = std::make_shared<FakeAdmin>();
    rpc::Registrar reg(table_);
    rpc::RegisterAdminServiceServer(reg, admin_);
    // Port 0 lets the system choose a free port, which is read back below, so parallel test runs
    // do not collide.
    auto s = grpcapi::Server::Start(table_, "127.0.0.1:0");
    ASSERT_OK(s);
    server_ = std::move(*s);
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
    ::setenv("KORVANE_TOKEN", "krv_admin", 1);
    ::unsetenv("KORVANE_TOKEN_FILE");
  }
  void TearDown() override {
    ::unsetenv("KORVANE_TOKEN");
    ::unsetenv("KORVANE_TOKEN_FILE");
  }
  int Token(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin() + (args.empty() ? 0 : 1), {"-addr", addr_});
    return RunToken(args, out_, err_);
  }

  // Members are destroyed in reverse order, so the server goes before the table and the fake it
  // was started with.
  rpc::MethodTable table_;
  std::shared_ptr<FakeAdmin> admin_;
  std::unique_ptr<grpcapi::Server> server_;
  std::string addr_;
  std::ostringstream out_, err_;
  platform::testutil::TempDir tmp_;
};

TEST_F(TokenToolTest, UsageAndMissingToken) {
  // Called directly because the Token helper would add -addr and the argument list would no longer
  // be empty.
  EXPECT_EQ(RunToken({}, out_, err_), 2);
  EXPECT_NE(err_.str().find("usage:\n  korvane token create"), std::string::npos);
  EXPECT_NE(err_.str().find("-rate is requests per second"), std::string::npos);
  ::unsetenv("KORVANE_TOKEN");
  EXPECT_EQ(Token({"list"}), 2);
  EXPECT_EQ(err_.str(),
            "korvane: set KORVANE_TOKEN to an admin token, or KORVANE_TOKEN_FILE to a file holding "
            "one\n");
  EXPECT_EQ(Token({"list", "-grant", "nodot:read"}), 2);  // a bad grant refuses the flag
  ::setenv("KORVANE_TOKEN", "krv_admin", 1);
  EXPECT_EQ(Token({"rotate"}), 2);
  EXPECT_EQ(Token({"create", "-name", "x", "-role", "owner"}), 2);
  EXPECT_EQ(err_.str(), "korvane: unknown role \"owner\"\n");
}

TEST_F(TokenToolTest, TokenFileGivesItsFirstLine) {
  ::unsetenv("KORVANE_TOKEN");
  std::string path = tmp_.Join("token");
  std::ofstream(path) << "  krv_from_file \n# kept for the night shift\n";
  ::setenv("KORVANE_TOKEN_FILE", path.c_str(), 1);
  EXPECT_EQ(AdminToken(err_), "krv_from_file");
  // Only blank lines are left, which must count as an empty file and not as an empty token.
  std::ofstream(path, std::ios::trunc) << " \n\n";
  EXPECT_EQ(AdminToken(err_), std::nullopt);
  // An exact comparison without clearing err_ first, so it also shows that the successful read
  // above printed nothing.
  EXPECT_EQ(err_.str(), "korvane: KORVANE_TOKEN_FILE: " + path + " is empty\n");
  ::setenv("KORVANE_TOKEN_FILE", tmp_.Join("missing").c_str(), 1);
  err_.str("");
  EXPECT_EQ(AdminToken(err_), std::nullopt);
  EXPECT_EQ(err_.str().rfind("korvane: KORVANE_TOKEN_FILE: open ", 0), 0u) << err_.str();
}

TEST_F(TokenToolTest, CreateListRevoke) {
  ASSERT_EQ(Token({"create", "-name", "lobby", "-role", "server"}), 0) << err_.str();
  EXPECT_EQ(admin_->Authorization(), "Bearer krv_admin");
  EXPECT_EQ(out_.str(),
            "Created token \"lobby\" (id 00000000000000a0, role server).\n"
            "This is the only time it is shown:\n\n  krv_00000000000000a0_secret\n\n");
  ASSERT_EQ(Token({"create", "-name", "site", "-role", "api", "-grant", "example.stats:read:name",
                   "-grant", "shop.*:rw", "-rate", "5"}),
            0)
      << err_.str();
  EXPECT_NE(out_.str().find("  grant example.stats:read:name\n  grant shop.*:read_write\n"
                            "  rate limit: 5 requests per second per client address\n"),
            std::string::npos)
      << out_.str();

  ASSERT_EQ(Token({"list"}), 0) << err_.str();
  std::string list = out_.str();
  // Each column is as wide as its longest cell plus two spaces: "lobby" has five letters, so NAME
  // is followed by three spaces. The whole header thus depends on the names, roles and ids created
  // above.
  EXPECT_EQ(
      list.rfind("ID                NAME   ROLE    CREATED              LAST USED  ACCESS\n", 0),
      0u)
      << list;
  EXPECT_NE(list.find("lobby  server  "), std::string::npos) << list;
  // A token that was never used shows "-", and one without grants shows "all".
  EXPECT_NE(list.find("-          all\n"), std::string::npos) << list;
  EXPECT_NE(list.find("example.stats:read:name shop.*:read_write\n"), std::string::npos) << list;

  EXPECT_EQ(Token({"revoke", "-id", "00000000000000a0"}), 0);
  EXPECT_EQ(out_.str(), "Revoked token 00000000000000a0.\n");
  // The id is gone after the first revoke, so the fake answers with existed unset and the command
  // exits with 1.
  EXPECT_EQ(Token({"revoke", "-id", "00000000000000a0"}), 1);
  EXPECT_EQ(err_.str(), "korvane: no token with id \"00000000000000a0\"\n");
}

TEST_F(TokenToolTest, SecretFile) {
  std::string path = tmp_.Join("secret");
  ASSERT_EQ(Token({"create", "-name", "bot", "-secret-file", path}), 0) << err_.str();
  EXPECT_NE(out_.str().find("Its secret is in " + path + ", readable by its owner only.\n"),
            std::string::npos);
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  EXPECT_EQ(s.str(), "krv_00000000000000a0_secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file fails before any token is made.
  EXPECT_EQ(Token({"create", "-name", "bot2", "-secret-file", path}), 1);
  // Still one: the second command failed before it sent a request.
  EXPECT_EQ(admin_->Creates(), 1);
  // A refusal removes the file it had made, and prints the server's own message.
  std::string refused = tmp_.Join("refused");
  EXPECT_EQ(Token({"create", "-name", "refuse", "-secret-file", refused}), 1);
  EXPECT_EQ(err_.str(), "korvane: the name is not wanted here\n");
  EXPECT_FALSE(fs::exists(refused));
}

TEST_F(TokenToolTest, UnreachableServerFailsWithOne) {
  server_->Shutdown();
  EXPECT_EQ(Token({"list"}), 1);
  // Only the prefix is fixed; the rest comes from the connection error.
  EXPECT_EQ(err_.str().rfind("korvane: ", 0), 0u);
}

TEST_F(TokenToolTest, ConnectionProblemsSayWhatToDo) {
  const std::string cert = tmp_.Join("cert.pem"), key = tmp_.Join("key.pem");
  ASSERT_OK(testutil::WriteSelfSignedCertificate(cert, key));
  grpcapi::Options opts;
  opts.tls_cert_pem = ReadAll(cert);
  opts.tls_key_pem = ReadAll(key);
  // A second server on the same method table, this one with TLS, so that each mismatch between
  // client and server can be tried against a live port.
  auto tls_server = grpcapi::Server::Start({&table_}, "127.0.0.1:0", nullptr, opts);
  ASSERT_OK(tls_server);
  const std::string tls = "127.0.0.1:" + std::to_string((*tls_server)->port());
  const std::string closed = "127.0.0.1:" + std::to_string(platform::testutil::FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string ca_env;
    int code;
    std::string err;  // the beginning of standard error
  };
  // The certificate is self-signed, so it serves as its own CA. The row with -ca but no -tls
  // succeeds against the TLS server, so -ca alone turns TLS on. The last row passes the key: a
  // readable PEM file, but one without a certificate.
  const Case cases[] = {
      {{"-addr", closed},
       "",
       1,
       "korvane: cannot reach korvane at " + closed + " (is the server running? use -addr): "},
      {{"-addr", tls}, "", 1, "korvane: the server at " + tls + " speaks TLS: add -tls: "},
      {{"-addr", tls, "-tls"},
       "",
       1,
       "korvane: the certificate of the server at " + tls +
           " is not trusted here: give the CA that signed it with -ca or KORVANE_CA: "},
      {{"-addr", addr_, "-tls", "-ca", cert},
       "",
       1,
       "korvane: the server at " + addr_ + " does not speak TLS: drop -tls: "},
      {{"-addr", tls, "-ca", cert}, "", 0, ""},
      {{"-addr", tls, "-tls"}, cert, 0, ""},
      {{"-addr", tls, "-ca", tmp_.Join("none.pem")}, "", 1, "korvane: CA file: open "},
      {{"-addr", tls, "-ca", key},
       "",
       1,
       "korvane: CA file " + key + " holds no PEM certificate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " KORVANE_CA=" + c.ca_env);
    // The variable must be removed, not just left alone, or a row would inherit the CA of the row
    // before it.
    if (c.ca_env.empty()) {
      ::unsetenv("KORVANE_CA");
    } else {
      ::setenv("KORVANE_CA", c.ca_env.c_str(), 1);
    }
    out_.str("");
    err_.str("");
    // The rows bring their own -addr, so this goes to RunToken directly instead of through the
    // Token helper.
    std::vector<std::string> args{"list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunToken(args, out_, err_), c.code) << err_.str();
    // For a row that expects success err is empty and this comparison holds for any output; the
    // exit code and the table header below decide.
    EXPECT_EQ(err_.str().substr(0, c.err.size()), c.err) << err_.str();
    if (c.code == 0) {
      EXPECT_EQ(out_.str().rfind("ID  ", 0), 0u) << out_.str();
    }
  }
  ::unsetenv("KORVANE_CA");
}

TEST(ResetAdmin, CreatesATokenInAStoppedServersStore) {
  platform::testutil::TempDir tmp;
  std::string data = tmp.Join("data");
  std::string cfg_path = tmp.Join("k.yaml");
  std::ofstream(cfg_path) << "data_dir: data\n";
  std::ostringstream out, err;

  EXPECT_EQ(RunResetAdmin({"-config", cfg_path}, out, err), 1);
  // The file says data_dir: data, yet the message names the path under tmp: a relative directory
  // is resolved against the place of the configuration file.
  EXPECT_EQ(err.str(), "korvane: data directory " + data + " does not exist\n");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(RunResetAdmin({"-bogus"}, out, err), 2);

  config::Config cfg = config::Default();
  cfg.data_dir = data;
  fs::create_directories(data);
  {
    // A running server holds the store.
    auto db = server::OpenStorage(nullptr, cfg);
    ASSERT_OK(db);
    err.str("");
    EXPECT_EQ(RunResetAdmin({"-config", cfg_path}, out, err), 1);
    EXPECT_EQ(
        err.str().rfind("korvane: cannot open the database (is the server still running?): ", 0),
        0u)
        << err.str();
    // The store must be released here, or the next run would be refused like the one above.
    ASSERT_OK((*db)->Close());
  }
  out.str("");
  ASSERT_EQ(RunResetAdmin({"-config", cfg_path}, out, err), 0) << err.str();
  std::string text = out.str();
  ASSERT_EQ(text.rfind("Created admin token \"recovery-admin\" (id ", 0), 0u) << text;
  // The secret stands alone on a line indented by two spaces after a blank line. Skipping the four
  // characters of the match lands on its first character, and the next newline ends it.
  size_t at = text.find("\n\n  ") + 4;
  std::string secret = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(text.find("\n\nRevoke tokens you no longer trust with: korvane token revoke -id "
                      "<id>\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(data) / server::kInitialAdminTokenFile));

  // Opening the store again shows that the command let go of it, and authenticating shows that the
  // printed secret matches what was stored.
  auto db = server::OpenStorage(nullptr, cfg);
  ASSERT_OK(db);
  auto tokens = auth::Store::Load(db->get());
  ASSERT_OK(tokens);
  auto p = (*tokens)->Authenticate(secret);
  ASSERT_OK(p);
  EXPECT_EQ(p->role, v1::ROLE_ADMIN);
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace korvane::cmd
