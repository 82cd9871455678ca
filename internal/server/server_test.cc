/*
 * Starts real servers on loopback ports and a temporary data directory, then judges them by log
 * lines, HTTP replies and what the store holds afterwards. The fixture runs ListenAndServe on its
 * own thread and blocks until the ready line appears in the captured log, which is also where
 * tests learn the ports that were picked. Stopping cancels the context, joins that thread and
 * destroys the server, and only then can the same data directory be opened again. Tests that never
 * serve call New directly and let the destructor close the store.
 */
#include "internal/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/auth/token_store.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/server/listener.h"
#include "internal/server/storage.h"
#include "internal/storage/db.h"
#include "platform/testutil/http.h"
#include "platform/testutil/log_attr.h"
#include "platform/testutil/testutil.h"
#include "platform/testutil/tls.h"

namespace korvane::server {
namespace {

namespace fs = std::filesystem;
namespace logging = platform::logging;
namespace sync = platform::sync;

// Collects log lines and lets a test wait for one.
class LogCapture {
 public:
  std::shared_ptr<logging::Logger> logger() {
    // The sink keeps a pointer to this object, so the capture has to outlive the server and every
    // thread that logs through it.
    return logging::NewWriter(
        {.min_level = logging::Level::kDebug, .sink = [this](std::string_view l) {
           std::lock_guard g(mu_);
           text_ += l;
           cv_.notify_all();
         }});
  }
  // The first line holding needle, waiting for it as long as it takes.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock g(mu_);
    std::string line;
    // The search runs again under the lock after each new line. There is no timeout, so a line
    // that is never logged blocks the test here.
    cv_.wait(g, [&] { return !(line = Line(needle)).empty(); });
    return line;
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }
  // Looks once and does not wait, so a false result means something only when the code that would
  // have logged has already finished.
  bool Has(std::string_view needle) { return Text().find(needle) != std::string::npos; }

 private:
  // The caller holds mu_. For the text "a\nbc\n" and the needle "c", the match is at 3, the
  // newline before it at 1 and the one after at 4, so begin is 2 and the result is "bc". With no
  // newline after the match, the count becomes huge and substr stops at the end of the text.
  std::string Line(std::string_view needle) const {
    size_t at = text_.find(needle);
    if (at == std::string::npos) return "";
    size_t begin = text_.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text_.find('\n', at);
    return text_.substr(begin, end - begin);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

using platform::testutil::Attr;

// The reply is raw text: status line, headers, an empty line, body. The tests read an empty string
// as a listener that is gone.
std::string Http(const std::string& address, const std::string& method, const std::string& path) {
  return testutil::HttpRequest(address, method, path);
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets each run get a free port. An empty HTTP address and "off" for the wire leave only
  // gRPC, and tests switch on what they need. The data directory is only named here, since one
  // test checks that it does not exist.
  void SetUp() override {
    cfg_.data_dir = tmp_.Join("data");
    cfg_.listen = "127.0.0.1:0";
    cfg_.http.listen = "";
    cfg_.wire_listen = "off";
  }

  // Serves on a thread of its own until Stop.
  void Start() {
    auto s = Server::New(log_.logger(), cfg_, opts_);
    ASSERT_OK(s);
    server_ = std::move(*s);
    stop_ = sync::Context::WithCancel(sync::Context::Background());
    // served_ is written on this thread, so it may be read only after the join in Stop.
    serving_ = std::jthread([this] { served_ = server_->ListenAndServe(stop_); });
    // The line is logged once all listeners are bound and carries the real addresses, so a test
    // can connect as soon as this returns.
    ready_ = log_.WaitFor("korvane is ready");
  }
  Error Stop() {
    // Cancelling ends the wait inside Serve, and the join lets the whole shutdown finish. Pointers
    // obtained from server_ are invalid after the reset.
    stop_.Cancel();
    serving_.join();
    server_.reset();
    return served_;
  }
  // The store opens again: the server had closed it.
  void ExpectStoreClosed() {
    auto db = OpenStorage(nullptr, cfg_);
    ASSERT_OK(db);
    ASSERT_OK((*db)->Close());
  }

  // Members are destroyed in reverse order, so the order matters: the serving thread is joined
  // before the server goes, the server goes before the log it writes to, and the directory goes
  // last.
  platform::testutil::TempDir tmp_;
  config::Config cfg_ = config::Default();
  Options opts_;
  LogCapture log_;
  std::unique_ptr<Server> server_;
  sync::Context stop_ = sync::Context::Background();
  std::jthread serving_;
  Error served_;
  std::string ready_;
};

TEST_F(ServerTest, NewInstallationThenRestart) {
  std::string id_path = (fs::path(cfg_.data_dir) / "INSTANCE_ID").string();
  std::string token_path = (fs::path(cfg_.data_dir) / kInitialAdminTokenFile).string();
  std::string id;
  {
    auto s = Server::New(log_.logger(), cfg_);
    ASSERT_OK(s);
    id = (*s)->InstanceID();
    EXPECT_EQ(id.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(id_path.c_str(), &st), 0);
    // One byte more than the 32 characters of the id.
    EXPECT_EQ(st.st_size, 33);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(token_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto tokens = (*s)->tokens()->List();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].name(), "initial-admin");
    EXPECT_NE(log_.WaitFor("created the initial admin token").find(token_path), std::string::npos);
  }
  ExpectStoreClosed();
  // With the file gone, its absence after the second start shows that no new token was made: the
  // store still holds the first one, so the bootstrap step is skipped.
  fs::remove(token_path);
  auto s = Server::New(log_.logger(), cfg_);
  ASSERT_OK(s);
  EXPECT_EQ((*s)->InstanceID(), id);
  EXPECT_FALSE(fs::exists(token_path));
  EXPECT_EQ((*s)->tokens()->List().size(), 1u);
}

// A start that cannot serve fails before it creates anything: no data directory, no store, no
// admin token handed out.
TEST_F(ServerTest, AStartThatCannotServeLeavesNothingBehind) {
  const std::string cert = tmp_.Join("cert.pem"), key = tmp_.Join("key.pem");
  const std::string other_cert = tmp_.Join("other-cert.pem"), other_key = tmp_.Join("other.pem");
  ASSERT_OK(testutil::WriteSelfSignedCertificate(cert, key));
  ASSERT_OK(testutil::WriteSelfSignedCertificate(other_cert, other_key));
  std::ofstream(tmp_.Join("bad-cert.pem"))
      << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Held open for the whole table, so each case that names its address meets a port in use.
  auto busy = Listener::Listen("127.0.0.1:0");
  ASSERT_OK(busy);
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {"missing certificate",
       [&](config::Config& c) {
         c.tls = {tmp_.Join("absent.pem"), key};
       },
       "load tls certificate: "},
      {"not a certificate",
       [&](config::Config& c) {
         c.tls = {tmp_.Join("bad-cert.pem"), key};
       },
       "load tls certificate: "},
      {"key of another certificate",
       [&](config::Config& c) {
         c.tls = {cert, other_key};
       },
       "load tls certificate: "},
      {"busy gRPC port", [&](config::Config& c) { c.listen = busy->address(); },
       "listen on " + busy->address() + ": "},
      {"busy wire port", [&](config::Config& c) { c.wire_listen = busy->address(); },
       "listen on " + busy->address() + ": "},
      {"busy metrics port",
       [&](config::Config& c) { c.metrics.prometheus_listen = busy->address(); },
       "listen on " + busy->address() + ": "},
      {"one port twice",
       [&](config::Config& c) {
         // This listener closes when the lambda returns, so the port is free again. The probe
         // keeps each socket open while it binds the next, so HTTP gets the port and the profiling
         // address then fails. The port is unknown when the table is built, hence the short
         // expected text.
         auto free = Listener::Listen("127.0.0.1:0");
         ASSERT_OK(free);
         c.http.listen = c.debug.pprof_listen = free->address();
       },
       "listen on "},
      {"host not of this machine", [&](config::Config& c) { c.http.listen = "192.0.2.1:0"; },
       "listen on 192.0.2.1:0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so one case's settings do not reach the next. The data directory stays
    // the same, and anything left in it would fail the later cases too.
    config::Config cfg = cfg_;
    c.set(cfg);
    LogCapture log;
    auto s = Server::New(log.logger(), cfg);
    ASSERT_FALSE(s);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(s.error().Message().rfind(c.want, 0), 0u) << s.error().Message();
    EXPECT_FALSE(fs::exists(cfg.data_dir));
    EXPECT_FALSE(log.Has("created the initial admin token"));
  }
  // The certificate that matches its key starts.
  cfg_.tls = {cert, key};
  auto s = Server::New(log_.logger(), cfg_);
  ASSERT_OK(s);
}

// The steps that read the whole store each log what they did and how long it took.
TEST_F(ServerTest, StartUpStepsAreLogged) {
  auto s = Server::New(log_.logger(), cfg_);
  ASSERT_OK(s);
  std::string opened = log_.WaitFor("store opened");
  EXPECT_EQ(Attr(opened, "dir"), (fs::path(cfg_.data_dir) / "db").string()) << opened;
  EXPECT_NE(Attr(opened, "took"), "") << opened;
  std::string leases = log_.WaitFor("leases loaded");
  EXPECT_EQ(Attr(leases, "count"), "0") << leases;
  std::string indexes = log_.WaitFor("indexes loaded");
  EXPECT_EQ(Attr(indexes, "ready"), "0") << indexes;
  EXPECT_EQ(Attr(indexes, "entries"), "0") << indexes;
  EXPECT_EQ(Attr(indexes, "to_build"), "0") << indexes;
  EXPECT_NE(Attr(indexes, "took"), "") << indexes;
  std::string text = log_.Text();
  // Offsets in the captured text stand for time: a smaller one was logged earlier.
  EXPECT_LT(text.find("store opened"), text.find("leases loaded"));
  EXPECT_LT(text.find("leases loaded"), text.find("indexes loaded"));
}

TEST_F(ServerTest, WithoutHTTPAndWireOnlyGrpcServes) {
  Start();
  // The logged address joins the configured host with the port gRPC really got, so the 0 must have
  // been replaced.
  EXPECT_NE(Attr(ready_, "listen"), "127.0.0.1:0") << ready_;
  // The leading space makes this match an attribute name, not the tail of some other word.
  EXPECT_EQ(ready_.find(" http="), std::string::npos) << ready_;
  EXPECT_EQ(ready_.find(" wire="), std::string::npos) << ready_;
  ASSERT_OK(Stop());
}

TEST_F(ServerTest, ServesAndStopsInOrder) {
  cfg_.debug.pprof_listen = "127.0.0.1:0";
  cfg_.metrics.prometheus_listen = "127.0.0.1:0";
  cfg_.http.listen = "127.0.0.1:0";
  Start();
  EXPECT_EQ(Attr(ready_, "instance_id"), server_->InstanceID());

  std::string http = Attr(ready_, "http");
  ASSERT_NE(http, "") << ready_;
  EXPECT_NE(http, "127.0.0.1:0");
  std::string health = Http(http, "GET", "/v1/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "{\"status\":\"ok\"}\n");
  EXPECT_NE(Http(http, "GET", "/v1/info").find(R"("instance_id":")" + server_->InstanceID()),
            std::string::npos);

  // The ready line does not carry the profiling and metrics addresses; each has a log line of its
  // own.
  std::string pprof = Attr(log_.WaitFor("profiling endpoints are on"), "listen");
  std::string varnel = Http(pprof, "GET", "/debug/varnel");
  EXPECT_NE(varnel.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  std::string body = varnel.substr(varnel.find("\r\n\r\n") + 4);
  // The engine's latencies, the wire calls', a blank line, then the store's text.
  const std::string latencies = server_->engine()->LatencyText();
  // The expected text is taken after the request, so this holds only while nothing changes the
  // engine's latencies in between.
  EXPECT_EQ(body.rfind(latencies, 0), 0u) << body;
  // Starting after the engine's part skips any empty line inside it. The store's text begins two
  // characters after the match, so a longer body means that text is not empty.
  const size_t blank = body.find("\n\n", latencies.size());
  ASSERT_NE(blank, std::string::npos) << body;
  EXPECT_EQ(body.substr(latencies.size(), 12), "wire calls: ") << body;
  EXPECT_GT(body.size(), blank + 2);

  std::string metrics = Attr(log_.WaitFor("prometheus metrics"), "listen");
  std::string scrape = Http(metrics, "GET", "/metrics");
  EXPECT_EQ(scrape.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << scrape;
  EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // The handler checks the path before the method: a POST to the right path gives 405, while a
  // wrong path gives 404.
  EXPECT_EQ(Http(metrics, "POST", "/metrics").rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_EQ(Http(metrics, "GET", "/").rfind("HTTP/1.1 404", 0), 0u);

  // A token used just before the stop has its use saved by the last save.
  auto created = server_->tokens()->Create("lobby", v1::ROLE_SERVER);
  ASSERT_OK(created);
  auto p = server_->tokens()->Authenticate(created->text);
  ASSERT_OK(p);
  // The token loop's first regular save comes 60 seconds after the start, so in a quick run only
  // the extra save made while stopping can store this use.
  p->Touch(auth::SystemNowMillis());

  ASSERT_OK(Stop());
  std::string text = log_.Text();
  // The "msg=" prefix ties the match to the final message, which is logged after the store is
  // closed.
  size_t down = text.find("shutting down"), stopped = text.find("msg=stopped");
  ASSERT_NE(down, std::string::npos);
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(down, stopped);
  EXPECT_EQ(Http(metrics, "GET", "/metrics"), "");  // closed
  EXPECT_EQ(Http(http, "GET", "/v1/health"), "");

  auto db = OpenStorage(nullptr, cfg_);
  ASSERT_OK(db);
  auto tokens = auth::Store::Load(db->get());
  ASSERT_OK(tokens);
  bool saved = false;
  // The initial admin token is in the list as well, so the name has to match too.
  for (const auto& t : (*tokens)->List()) saved |= t.name() == "lobby" && t.last_used_at() > 0;
  EXPECT_TRUE(saved);
  ASSERT_OK((*db)->Close());
}

// A port taken between the start and serving: nothing is served and the store is closed.
TEST_F(ServerTest, BusyPortsServeNothing) {
  struct Case {
    const char* name;
    std::function<void(config::Config&, const std::string&)> set;
  };
  const Case cases[] = {
      {"pprof", [](config::Config& c, const std::string& a) { c.debug.pprof_listen = a; }},
      {"metrics", [](config::Config& c, const std::string& a) { c.metrics.prometheus_listen = a; }},
      {"grpc", [](config::Config& c, const std::string& a) { c.listen = a; }},
      {"http", [](config::Config& c, const std::string& a) { c.http.listen = a; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address;
    {
      // Finds a port number and lets it go. New must find it free, or its own probe would fail and
      // Serve would never be reached.
      auto free = Listener::Listen("127.0.0.1:0");
      ASSERT_OK(free);
      address = free->address();
    }
    config::Config cfg = cfg_;
    // Profiling is configured in every case, so the check that its log line is missing means
    // something. It is set before the case, which may replace it.
    cfg.debug.pprof_listen = "127.0.0.1:0";
    c.set(cfg, address);
    LogCapture log;
    auto s = Server::New(log.logger(), cfg);
    ASSERT_OK(s);
    auto busy = Listener::Listen(address);
    ASSERT_OK(busy);
    // This context is never cancelled, so the call can return only through a failure. In the gRPC
    // case the reason in the message comes from a second bind that Serve tries itself.
    Error e = (*s)->ListenAndServe(sync::Context::Background());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().rfind("listen on " + address + ": ", 0), 0u) << e.Message();
    EXPECT_FALSE(log.Has("korvane is ready"));
    EXPECT_FALSE(log.Has("profiling endpoints are on"));
    // ListenAndServe has already closed everything, so the destructor's Close returns at once.
    s->reset();
    ExpectStoreClosed();
  }
}

// The maintenance pass (here seen by an expired transaction id it removes) first runs 10 minutes
// after the start and every 10 minutes from then on, not on the start itself.
TEST_F(ServerTest, MaintenanceFirstRunsTenMinutesAfterStart) {
  sync::ManualTimeSource time;
  opts_.time = &time;
  Start();
  // The expire and the token loops, both asleep.
  time.WaitForSleepers(2);
  auto plant = [&](std::string_view id) {
    storage::Batch b = server_->db()->NewBatch();
    b.Set(keys::Transaction(id), "x");
    // An expiry time of 1 is long past, so the next pass removes the entry and its absence shows
    // that a pass ran.
    b.Set(keys::TransactionExpiry(1, id), "");
    return b.Commit();
  };
  auto present = [&](std::string_view id) {
    auto v = server_->db()->Get(keys::TransactionExpiry(1, id));
    EXPECT_OK(v);
    return v && v->has_value();
  };
  for (const char* id : {"first", "second"}) {
    SCOPED_TRACE(id);
    ASSERT_OK(plant(id));
    // The first round stops at 9:59.999, when the token loop has had its minute ticks but
    // maintenance is not yet due; one more millisecond makes it 10:00. The second round does the
    // same at 19:59.999 and 20:00, which shows that the interval repeats.
    time.Advance(std::chrono::minutes(10) - std::chrono::milliseconds(1));
    time.WaitForSleepers(2);
    EXPECT_TRUE(present(id));
    time.Advance(std::chrono::milliseconds(1));
    // The maintenance loop sleeps again only after its pass is complete, so waiting for both
    // sleepers keeps the check from running too early.
    time.WaitForSleepers(2);
    EXPECT_FALSE(present(id));
  }
  ASSERT_OK(Stop());
}

}  // namespace
}  // namespace korvane::server
