/*
 * Runs a real server inside the test process and checks its backups through the admin service over
 * gRPC. The base fixture prepares the settings, a test adjusts them, and Start then serves on a
 * thread and learns the address from the log, so changes to the settings must come before Start.
 * TearDown cancels the serving context and joins the thread. A derived fixture swaps the backup
 * worker for a shell command that hangs, which gives tests time to kill it or to cancel the call.
 */
#include "internal/server/backups.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/backup/key.h"
#include "internal/server/server.h"
#include "internal/server/storage.h"
#include "internal/storage/db.h"
#include "korvane/v1/admin.grpc.pb.h"
#include "platform/testutil/testutil.h"

namespace korvane::server {
namespace {

namespace fs = std::filesystem;
namespace sync = platform::sync;

// A port nothing listens on: bound once, then closed.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left zero, so bind lets the kernel pick a free one; getsockname then writes the
  // pick into a.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ServerBackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.data_dir = tmp_.Join("data");
    cfg_.listen = "127.0.0.1:0";
    cfg_.http.listen = "";
    cfg_.wire_listen = "off";
    mopts_.worker.path = KORVANE_WORKER_PROG;
    // Stands in for the pause between upload attempts: it notes the delay and returns at once, so
    // a test sees the 10 s and 20 s without spending them.
    mopts_.wait = [this](const sync::Context&, std::chrono::milliseconds d) {
      waits_.push_back(d);
      return Error();
    };
    // Only the address is kept here, so a derived SetUp or a test can still change mopts_ until
    // the server is made.
    opts_.backups = &mopts_;
  }

  std::shared_ptr<platform::logging::Logger> Logger() {
    return platform::logging::NewWriter({.sink = [this](std::string_view l) {
      // Lines can come from the server's threads while Start waits, hence the lock around log_ and
      // the wake-up.
      std::lock_guard g(mu_);
      log_ += l;
      cv_.notify_all();
    }});
  }

  // Serves on a thread of its own; the admin client with the initial admin token.
  void Start() {
    auto s = Server::New(Logger(), cfg_, opts_);
    ASSERT_OK(s);
    server_ = std::move(*s);
    stop_ = sync::Context::WithCancel(sync::Context::Background());
    serving_ = std::jthread([this] { served_ = server_->ListenAndServe(stop_); });
    std::string listen;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return log_.find("korvane is ready") != std::string::npos; });
      size_t at = log_.find(" listen=", log_.find("korvane is ready")) + 8;
      listen = log_.substr(at, log_.find_first_of(" \n", at) - at);
    }
    // Reading with >> stops at white space, so a newline at the end of the file does not get into
    // the token.
    std::ifstream(fs::path(cfg_.data_dir) / "initial-admin-token") >> token_;
    admin_ =
        v1::AdminService::NewStub(grpc::CreateChannel(listen, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // A test whose server was never made has no thread to join. Otherwise served_ is read after
    // the join, because the serving thread writes it.
    if (server_) {
      stop_.Cancel();
      serving_.join();
      EXPECT_OK(served_);
    }
  }
  // A ClientContext is good for one call, so a new one is made per request. In Call().get() the
  // temporary lives until the end of the full expression, which covers the blocking call.
  std::unique_ptr<grpc::ClientContext> Call() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", "Bearer " + token_);
    return ctx;
  }

  platform::testutil::TempDir tmp_;
  config::Config cfg_ = config::Default();
  backup::ManagerOptions mopts_;
  Options opts_;
  std::vector<std::chrono::milliseconds> waits_;
  // The logger's sink uses the mutex, the condition variable and the text, so they are declared
  // before server_ and outlive it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  std::unique_ptr<Server> server_;
  sync::Context stop_ = sync::Context::Background();
  std::jthread serving_;
  Error served_;
  std::string token_;
  std::unique_ptr<v1::AdminService::Stub> admin_;
};

TEST_F(ServerBackupsTest, WithoutABackupDirectory) {
  Start();
  v1::CreateBackupResponse made;
  grpc::Status st = admin_->CreateBackup(Call().get(), {}, &made);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(),
            "backups are not configured: set backups.dir in the server configuration");
  v1::GetBackupStatusResponse status;
  // Asking for the status is no error without backups: it succeeds and says that they are not
  // configured.
  ASSERT_TRUE(admin_->GetBackupStatus(Call().get(), {}, &status).ok());
  EXPECT_FALSE(status.status().configured());
  EXPECT_FALSE(fs::exists(fs::path(cfg_.data_dir) / "backup-tmp"));
}

TEST_F(ServerBackupsTest, ABackupDirectoryBelowAFileStopsTheStart) {
  // A regular file as the parent makes creating the directory fail whatever the rights of the user
  // running the test.
  std::ofstream(tmp_.Join("file")) << "x";
  cfg_.backups.dir = tmp_.Join("file/backups");
  auto s = Server::New(Logger(), cfg_, opts_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("backups.dir: ", 0), 0u) << s.error().Message();
  // The store is locked while open, so opening it here shows that the failed start let go of it.
  auto db = OpenStorage(nullptr, cfg_);  // closed again
  ASSERT_OK(db);
  ASSERT_OK((*db)->Close());
}

// The whole road through the admin service: a crash's leftovers go at start, the backup is made
// and kept, the upload is retried after 10 s and 20 s of the manager's clock, and the status
// tells of the failed upload while the backup stays listed.
TEST_F(ServerBackupsTest, MadeThroughTheAdminServiceWithAFailedUpload) {
  cfg_.backups.dir = tmp_.Mkdir("backups");
  cfg_.backups.encryption_key_file = tmp_.Join("backup.key");
  ASSERT_OK(backup::GenerateKey(cfg_.backups.encryption_key_file));
  // Nothing listens on this port, so the connection is refused and the upload fails without any
  // outside service.
  cfg_.backups.s3.endpoint = "127.0.0.1:" + std::to_string(ClosedPort());
  cfg_.backups.s3.bucket = "test";
  cfg_.backups.s3.access_key_id = "S3RVER";
  cfg_.backups.s3.insecure_http = true;
  ::setenv("KORVANE_S3_SECRET_ACCESS_KEY", "S3RVER", 1);
  // Both leftovers must exist before Start, since they are removed while the server is being
  // built.
  const fs::path leftover = fs::path(cfg_.backups.dir) / "korvane-20240101T000000Z.tar.zst.partial";
  std::ofstream(leftover) << "x";
  fs::create_directories(fs::path(cfg_.data_dir) / "backup-tmp/20240101T000000Z");
  // The secret goes into the environment of the whole process, so it is removed right after the
  // start and later tests do not see it.
  Start();
  ::unsetenv("KORVANE_S3_SECRET_ACCESS_KEY");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(fs::path(cfg_.data_dir) / "backup-tmp"));

  v1::CreateBackupResponse made;
  grpc::Status st = admin_->CreateBackup(Call().get(), {}, &made);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(st.error_message().find(" was made locally, but the upload failed: "),
            std::string::npos)
      << st.error_message();
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10),
                                                            std::chrono::seconds(20)}));

  v1::GetBackupStatusResponse status;
  ASSERT_TRUE(admin_->GetBackupStatus(Call().get(), {}, &status).ok());
  const v1::BackupStatus& s = status.status();
  EXPECT_TRUE(s.configured());
  EXPECT_TRUE(s.encrypted());
  EXPECT_TRUE(s.upload());
  EXPECT_NE(s.last_upload_failure_at(), 0);
  // The upload's failure has a field of its own; the backup itself succeeded, so this one stays
  // zero.
  EXPECT_EQ(s.last_failure_at(), 0);
  ASSERT_TRUE(s.last_success_name().ends_with(".tar.zst.age")) << s.last_success_name();
  EXPECT_TRUE(fs::is_regular_file(fs::path(cfg_.backups.dir) / s.last_success_name()));
  // The listing needs the object store too, and says that it failed.
  v1::ListBackupsResponse list;
  EXPECT_FALSE(admin_->ListBackups(Call().get(), {}, &list).ok());
}

// A worker that tells its process id through a FIFO and then never answers, so that the test
// can stop it, or see it stopped, while the backup is under way.
class StuckWorkerTest : public ServerBackupsTest {
 protected:
  void SetUp() override {
    ServerBackupsTest::SetUp();
    fifo_ = tmp_.Join("worker.pid");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    mopts_.worker.path = "/bin/sh";
    // The shell writes its own process id, and exec then keeps that id for sleep, so the id read
    // from the FIFO is the one process to kill or watch, with no child left behind.
    mopts_.worker.args = {"-c", "echo $$ > '" + fifo_ + "'; exec sleep 600"};
    cfg_.backups.dir = tmp_.Mkdir("backups");
  }
  // Blocks until the worker has started.
  pid_t WorkerPid() {
    // Opening a FIFO for reading waits until a writer opens it, which is what makes this block. A
    // failed read leaves 0, which the callers reject.
    std::ifstream f(fifo_);
    pid_t pid = 0;
    f >> pid;
    return pid;
  }
  void ExpectNoLeftovers() {
    EXPECT_TRUE(fs::is_empty(cfg_.backups.dir));
    EXPECT_FALSE(fs::exists(fs::path(cfg_.data_dir) / "backup-tmp"));
  }
  std::string fifo_;
};

TEST_F(StuckWorkerTest, AKilledWorkerFailsTheCallAndLeavesNoFile) {
  Start();
  grpc::Status st;
  // CreateBackup blocks until the backup ends, so it runs on a thread of its own; st is read only
  // after the join.
  std::thread call([&] {
    v1::CreateBackupResponse made;
    st = admin_->CreateBackup(Call().get(), {}, &made);
  });
  pid_t pid = WorkerPid();
  // Must stop the test here: kill with process id 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  call.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message().rfind("the backup worker stopped: ", 0), 0u) << st.error_message();
  ExpectNoLeftovers();
  v1::GetBackupStatusResponse status;
  ASSERT_TRUE(admin_->GetBackupStatus(Call().get(), {}, &status).ok());
  EXPECT_NE(status.status().last_failure_at(), 0);
  EXPECT_EQ(status.status().running_since(), 0);
}

TEST_F(StuckWorkerTest, ACancelledCallStopsTheWorker) {
  Start();
  // Kept in a variable, unlike in the other calls, because TryCancel needs the context while the
  // call is running.
  auto ctx = Call();
  grpc::Status st;
  std::thread call([&] {
    v1::CreateBackupResponse made;
    st = admin_->CreateBackup(ctx.get(), {}, &made);
  });
  pid_t pid = WorkerPid();
  ASSERT_GT(pid, 0);
  // Opened before the cancel, while the worker still runs, so the descriptor keeps naming that
  // process even if its id is reused later.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  v1::GetBackupStatusResponse status;
  ASSERT_TRUE(admin_->GetBackupStatus(Call().get(), {}, &status).ok());
  EXPECT_NE(status.status().running_since(), 0);
  ctx->TryCancel();
  call.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  // The server ends the worker: its process ends (bounded, so that a fault fails the test).
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends. The 60 s limit is far below the worker's 600 s
  // sleep, so a worker that merely ran out cannot pass for one that was stopped.
  EXPECT_EQ(::poll(&p, 1, 60'000), 1);
  ::close(pidfd);
}

}  // namespace
}  // namespace korvane::server
