/*
 * Tests how a configuration becomes storage settings, how the cache size gives way to a memory
 * budget, and how the first admin token is created. The settings and cache tests compare plain
 * return values and open no store. The bootstrap tests share a fixture that opens a real store in
 * a temporary directory, loads the tokens from it and collects log lines in a string, so that they
 * can check file, store and log together.
 */
#include "internal/server/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testutil/testutil.h"

namespace korvane::server {
namespace {

namespace fs = std::filesystem;
namespace logging = platform::logging;

TEST(OpenStorage, SettingsFromTheConfiguration) {
  config::Config cfg = config::Default();
  cfg.cache_size_mb = 128;
  cfg.debug.slow_write_ms = 250;
  cfg.table_write_mb_per_sec = 0;
  storage::Options o = StorageOptions(cfg, nullptr);
  // 128 * 1048576. StorageOptions applies the process's own memory budget, so this holds with no
  // budget or with one of at least 256 MiB.
  EXPECT_EQ(o.cache_bytes, 134217728);
  EXPECT_EQ(o.slow_disk, std::chrono::milliseconds(250));
  EXPECT_EQ(o.pace_max, 0);
  EXPECT_EQ(o.pace_min, 32 * 1048576);
  EXPECT_TRUE(o.wal_spares);
  EXPECT_FALSE(o.read_only);
}

TEST(OpenStorage, CacheWithinTheMemoryBudget) {
  config::Config cfg = config::Default();
  cfg.cache_size_mb = 1024;
  std::string lines;
  auto log = logging::NewWriter({.sink = [&](std::string_view l) { lines += l; }});
  EXPECT_EQ(CacheBytes(cfg, 0, log.get()), 1024 * 1048576);
  // 1024 MiB is exactly half of 4096 MiB; the limit is inclusive, so nothing is reduced or logged.
  EXPECT_EQ(CacheBytes(cfg, int64_t{4096} * 1048576, log.get()), 1024 * 1048576);
  EXPECT_EQ(lines, "");
  // A 1536 MiB budget (three quarters of a 2 GiB container) holds a 768 MiB cache.
  EXPECT_EQ(CacheBytes(cfg, 1610612736, log.get()), 768 * 1048576);
  EXPECT_NE(lines.find("the block cache is reduced to fit the memory limit"), std::string::npos);
  EXPECT_NE(lines.find("applied_mb=768"), std::string::npos) << lines;
  // Half of 4 MiB would be 2 MiB, but the 8 MiB floor wins, even above the budget itself. The null
  // logger skips the warning.
  EXPECT_EQ(CacheBytes(cfg, 4 * 1048576, nullptr), 8 * 1048576);
}

// Member order matters: tokens_ is built on db_'s raw pointer and the log's sink writes to lines_,
// so each is declared after what it uses and destroyed before it.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.data_dir = tmp_.Join("data");
    fs::create_directories(cfg_.data_dir);
    auto db = OpenStorage(nullptr, cfg_);
    ASSERT_OK(db);
    db_ = std::move(*db);
    auto tokens = auth::Store::Load(db_.get());
    ASSERT_OK(tokens);
    tokens_ = std::move(*tokens);
    log_ = logging::NewWriter({.sink = [this](std::string_view l) { lines_ += l; }});
  }
  void TearDown() override { ASSERT_OK(db_->Close()); }

  platform::testutil::TempDir tmp_;
  config::Config cfg_ = config::Default();
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<auth::Store> tokens_;
  std::string lines_;
  std::shared_ptr<logging::Logger> log_;
};

TEST_F(BootstrapTest, WritesTheTokenFile) {
  ASSERT_OK(BootstrapAdmin(cfg_.data_dir, *tokens_, *log_));
  std::string path = (fs::path(cfg_.data_dir) / kInitialAdminTokenFile).string();
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  std::string text = s.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The file ends in a line feed that is not part of the token, so it is cut off before
  // authenticating.
  auto p = tokens_->Authenticate(text.substr(0, text.size() - 1));
  ASSERT_OK(p);
  EXPECT_EQ(p->name, "initial-admin");
  EXPECT_EQ(p->role, v1::ROLE_ADMIN);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(lines_.find("created the initial admin token; store it somewhere safe, then delete "
                        "the file"),
            std::string::npos);
  EXPECT_NE(lines_.find(path), std::string::npos);
  EXPECT_NE(lines_.find(p->token_id), std::string::npos);
  EXPECT_EQ(lines_.find(text.substr(0, text.size() - 1)), std::string::npos);  // never the secret
}

TEST_F(BootstrapTest, AFailedWriteLeavesNoToken) {
  // A directory where the file should be: the rename cannot replace it.
  fs::create_directories(fs::path(cfg_.data_dir) / kInitialAdminTokenFile / "x");
  Error e = BootstrapAdmin(cfg_.data_dir, *tokens_, *log_);
  ASSERT_TRUE(e);
  // rfind from position 0 can match only at the start, so this checks the prefix: the token was
  // created and the file write failed.
  EXPECT_EQ(e.Message().rfind("write initial admin token: ", 0), 0u) << e.Message();
  EXPECT_TRUE(tokens_->Empty());  // so the next start tries again
}

}  // namespace
}  // namespace korvane::server
