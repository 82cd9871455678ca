// Ctrl-C and SIGTERM during each tool's longest step, as an operator gives them: the real
// program in a child process, the signal sent once the step is under way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "cmd/korvane/program_process.h"
#include "internal/backup/archive.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"

namespace korvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace progtest;
using Clock = std::chrono::steady_clock;

// A TCP listener that accepts connections and never says a word: every call to it waits.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~SilentServer() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  // Waits (at most a minute) for the next client; false when none came.
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    conns_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::string address_;
  std::vector<int> conns_;
};

struct Ended {
  int code;
  std::string out;
  std::chrono::milliseconds after;  // from the signal to the exit
};

// Sends sig and waits for the end; a tool that ignores it is killed after a minute (exit 137).
Ended Interrupt(Process& p, int sig = SIGINT) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::minutes(1), [&] { return ended; })) ::kill(p.pid(), SIGKILL);
  });
  auto at = Clock::now();
  ::kill(p.pid(), sig);
  int code = p.Wait();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
  {
    std::lock_guard l(mu);
    ended = true;
  }
  cv.notify_all();
  watchdog.join();
  return {code, p.Output(), after};
}

// Entries of dir whose names start with prefix.
std::vector<std::string> Named(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

void ExpectInterrupted(const Ended& e, const std::string& what) {
  EXPECT_EQ(e.code, 1) << what << ": " << e.out;
  EXPECT_NE(e.out.find("korvane: interrupted"), std::string::npos) << what << ": " << e.out;
  // Not a timed assertion: the figure is for the record.
  std::cout << "[ interrupt ] " << what << " ended " << e.after.count() << " ms after the signal\n";
}

class InterruptTest : public ::testing::Test {
 protected:
  platform::testutil::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(InterruptTest, ToolsWaitingOnTheServer) {
  const std::string uuid = "6f1c5a34-1d2e-4f5a-8b9c-0d1e2f3a4b5c";
  struct Case {
    std::vector<std::string> args;
    int sig;
  };
  const std::vector<Case> cases = {
      {{"token", "list"}, SIGINT},
      {{"backup", "now"}, SIGINT},
      {{"backup", "list"}, SIGTERM},
      {{"history", "-ns", "game", "-coll", "stats", "-key", "k"}, SIGINT},
      {{"rollback", "-to", "90m", "-ns", "game", "-coll", "stats"}, SIGTERM},
      {{"purge", "-player", uuid, "-yes"}, SIGINT},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1];
    SilentServer server;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-addr", server.address()});
    Process p(dir_, args, {"KORVANE_TOKEN=krv_0000000000000000_x"});
    ASSERT_TRUE(server.Accept()) << what << ": " << p.Output();
    ExpectInterrupted(Interrupt(p, c.sig), what);
  }
}

TEST_F(InterruptTest, DownloadRemovesItsPartialFile) {
  SilentServer s3;
  fs::create_directories(dir_ / "backups");
  fs::create_directories(dir_ / "in");
  std::ofstream(dir_ / "korvane.yaml") << "backups:\n  dir: backups\n  encryption_key_file: k\n"
                                          "  s3:\n    endpoint: "
                                       << s3.address()
                                       << "\n    bucket: b\n    access_key_id: id\n"
                                          "    insecure_http: true\n";
  Process p(dir_,
            {"backup", "download", "-config", "korvane.yaml", "-out", "in",
             "korvane-20261217T202244Z.tar.zst.age"},
            {"KORVANE_S3_SECRET_ACCESS_KEY=secret"});
  ASSERT_TRUE(s3.Accept()) << p.Output();
  ExpectInterrupted(Interrupt(p), "backup download");
  EXPECT_EQ(Named(dir_ / "in", ""), std::vector<std::string>{});
}

// An archive of about 2 MiB that does not compress.
std::string ArchiveBytes(const platform::testutil::TempDir& tmp) {
  auto db = storage::DB::Open(tmp.Join("src/db"), {});
  EXPECT_OK(db);
  std::mt19937_64 rng(7);
  for (int batch = 0; batch < 8; batch++) {
    storage::Batch b = (*db)->NewBatch();
    for (int i = 0; i < 8; i++) {
      std::string noise(32 << 10, '\0');
      for (char& ch : noise) ch = static_cast<char>(rng());
      b.Set(keys::Meta("noise/" + std::to_string(batch * 8 + i)), noise);
    }
    EXPECT_OK(b.Commit());
  }
  EXPECT_OK((*db)->Checkpoint(tmp.Join("src/cp")));
  EXPECT_OK((*db)->Close());
  backup::Manifest m;
  m.format = 1;
  m.created_at = 1'700'000'000;
  m.server_version = "0.1.0";
  m.instance_id = "x";
  const std::string packed = tmp.Join("packed");
  EXPECT_OK(backup::Pack(tmp.Join("src/cp"), packed, m, nullptr, {}));
  std::string bytes = Read(packed);
  EXPECT_GT(bytes.size(), 1u << 20);
  return bytes;
}

// The archive fed through a named pipe a chunk at a time, so that the tool reading it is
// inside its extraction when the signal comes.
class SlowArchive {
 public:
  // With stall_after, the feeding stops there and the pipe stays open: the reader hangs.
  SlowArchive(const std::string& bytes, const fs::path& fifo, size_t stall_after = SIZE_MAX)
      : fifo_(fifo), bytes_(bytes), stall_after_(stall_after) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    feeder_ = std::thread([this] { Feed(); });
  }
  ~SlowArchive() {
    stop_ = true;
    // A reader that never came would leave the feeder in open: come as one.
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    feeder_.join();
    if (fd >= 0) ::close(fd);
  }
  size_t fed() const { return fed_; }

 private:
  void Feed() {
    // The reader leaving raises SIGPIPE in this thread: keep it pending here, not fatal.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t at = 0; at < bytes_.size() && !stop_;) {
      if (at >= stall_after_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      size_t n = std::min<size_t>(16 << 10, bytes_.size() - at);
      ssize_t w = ::write(fd, bytes_.data() + at, n);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
      fed_ = at;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }

  fs::path fifo_;
  const std::string& bytes_;
  const size_t stall_after_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> fed_{0};
};

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 6000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(InterruptTest, VerifyAndRestoreRemoveWhatTheyMade) {
  fs::create_directories(dir_ / "backups");
  const fs::path backup = dir_ / "backups" / "korvane-20231114T221320Z.tar.zst";
  const std::string bytes = ArchiveBytes(tmp_);
  {
    SlowArchive archive(bytes, backup);
    Process p(dir_, {"backup", "verify", backup.string()});
    ASSERT_TRUE(Eventually([&] {
      return !Named(dir_ / "backups", ".korvane-verify-").empty() && archive.fed() > (64u << 10);
    })) << p.Output();
    Ended e = Interrupt(p);
    ExpectInterrupted(e, "backup verify");
    EXPECT_EQ(e.out.find("NOT usable"), std::string::npos) << e.out;
    EXPECT_EQ(Named(dir_ / "backups", ".korvane-verify-"), std::vector<std::string>{});
  }
  fs::remove(backup);
  {
    // A step that does not return (a read that never ends): the backstop ends the process and
    // removes the directory itself.
    SlowArchive archive(bytes, backup, 128 << 10);
    Process p(dir_, {"backup", "verify", backup.string()});
    ASSERT_TRUE(Eventually([&] {
      return !Named(dir_ / "backups", ".korvane-verify-").empty() && archive.fed() >= (128u << 10);
    })) << p.Output();
    ExpectInterrupted(Interrupt(p), "backup verify, stuck in a read");
    EXPECT_EQ(Named(dir_ / "backups", ".korvane-verify-"), std::vector<std::string>{});
  }
  fs::remove(backup);
  {
    SlowArchive archive(bytes, backup);
    std::ofstream(dir_ / "korvane.yaml") << "data_dir: restored\n";
    Process p(dir_, {"restore", "-config", "korvane.yaml", "-keep-tokens", backup.string()});
    ASSERT_TRUE(Eventually([&] {
      return fs::exists(dir_ / "restored" / "db.restoring") && archive.fed() > (64u << 10);
    })) << p.Output();
    Ended e = Interrupt(p, SIGTERM);
    ExpectInterrupted(e, "restore");
    EXPECT_FALSE(fs::exists(dir_ / "restored")) << e.out;
  }
}

}  // namespace
}  // namespace korvane::cmd
