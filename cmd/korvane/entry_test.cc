#include "cmd/korvane/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testutil/testutil.h"

namespace korvane::cmd {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
using platform::sync::Context;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures this, so a test can change result_ between runs of the same entry_.
    entry_.serve = [this](const config::Config& c, std::shared_ptr<platform::logging::Logger>,
                          Context) {
      served_ = c;
      serves_++;
      return result_;
    };
  }
  int RunArgs(std::vector<std::string> args) {
    // Both streams are emptied so that each run's text can be compared whole; served_ and serves_
    // carry over from run to run.
    out_.str("");
    err_.str("");
    return cmd::Run(entry_, args, out_, err_);
  }
  std::string Put(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the path is returned.
    std::ofstream(p) << text;
    return p;
  }
  static std::string Read(const std::string& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }

  platform::testutil::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  Entry entry_;
  config::Config served_;
  int serves_ = 0;
  platform::Error result_;
  std::ostringstream out_, err_;
};

TEST_F(EntryTest, VersionReadsNoConfiguration) {
  // The named file does not exist, so exit code 0 shows that the flag is not acted on.
  EXPECT_EQ(RunArgs({"version", "-config", "/nonexistent"}), 0);
  std::string line = out_.str();
  EXPECT_EQ(line.rfind("korvane 0.1.0 (commit ", 0), 0u) << line;
  EXPECT_NE(line.find(", protocol 1-1)\n"), std::string::npos) << line;
  EXPECT_NE(std::string(BuildCommit()), "");
  EXPECT_EQ(serves_, 0);
}

TEST_F(EntryTest, FlagsAndTheServeWord) {
  EXPECT_EQ(RunArgs({"-h"}), 2);
  EXPECT_NE(err_.str().find("Usage of korvane:\n  -config string\n"), std::string::npos);
  EXPECT_NE(err_.str().find("  -log-file string\n"), std::string::npos);
  EXPECT_EQ(serves_, 0);

  std::string cfg = Put("k.yaml", "cache_size_mb: 64\n");
  // The last form has stray words after the flags: the first argument is a flag, so "Serve" is not
  // taken for a subcommand.
  for (auto args : std::vector<std::vector<std::string>>{
           {"serve", "-config", cfg}, {"-config", cfg}, {"-config", cfg, "Serve", "extra"}}) {
    EXPECT_EQ(RunArgs(args), 0) << args[0];
    EXPECT_EQ(served_.cache_size_mb, 64);
    EXPECT_EQ(served_.data_dir, (dir_ / "data").string()) << "data_dir lies beside the file";
  }
  // A bare file name lies in the working directory.
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the run,
  // before the results are compared.
  fs::current_path(dir_);
  EXPECT_EQ(RunArgs({"-config", "k.yaml"}), 0) << err_.str();
  fs::current_path(cwd);
  EXPECT_EQ(served_.cache_size_mb, 64);
  EXPECT_EQ(served_.data_dir, (dir_ / "data").string());
  // A lone argument that is no subcommand is ignored.
  EXPECT_EQ(RunArgs({"Serve"}), 0);
  // 128 is the default; it also shows that served_ was filled anew, since the runs before left 64
  // there.
  EXPECT_EQ(served_.cache_size_mb, 128);
  EXPECT_EQ(served_.data_dir, (fs::current_path() / "data").string());
}

TEST_F(EntryTest, MistypedSubcommandWithArgumentsIsRefused) {
  // The stubs supply names for the suggestions and the list. They return 0, so exit code 2 also
  // shows that none of them ran.
  entry_.tools["restore"] = [](auto&, auto&, auto&) { return 0; };
  entry_.tools["token"] = [](auto&, auto&, auto&) { return 0; };
  entry_.tools["reset-admin-token"] = [](auto&, auto&, auto&) { return 0; };
  entry_.tools["history"] = [](auto&, auto&, auto&) { return 0; };
  const std::string cfg = Put("k.yaml", "cache_size_mb: 64\n");
  struct Case {
    std::vector<std::string> args;
    std::string nearest;  // empty: no suggestion
  };
  for (const Case& c : std::vector<Case>{
           {{"restor", "-config", cfg}, "restore"},
           {{"tokens", "list"}, "token"},
           {{"Serve", "-config", cfg}, "serve"},
           {{"hist", "-ns", "x"}, "history"},
           {{"reset", "-config", cfg}, "reset-admin-token"},
           {{"frobnicate", "-config", cfg}, ""},
       }) {
    EXPECT_EQ(RunArgs(c.args), 2) << c.args[0];
    std::string want = "korvane: unknown subcommand \"" + c.args[0] + "\"";
    if (!c.nearest.empty()) want += "; did you mean \"" + c.nearest + "\"?";
    EXPECT_EQ(
        err_.str(),
        want + "\nThe subcommands are: history reset-admin-token restore serve token version\n");
  }
  EXPECT_EQ(serves_, 0);
}

TEST_F(EntryTest, FailuresAndTheirDestinations) {
  // A configuration error goes to the log file when one is named, not to the console.
  std::string bad = Put("bad.yaml", "cache_size_mb: 1\n");
  std::string log = (dir_ / "k.log").string();
  EXPECT_EQ(RunArgs({"-config", bad, "-log-file", log}), 1);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Read(log),
            "korvane: invalid configuration:\n  - cache_size_mb 1: must be between 8 and "
            "1048576\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // umask returns the mask it replaces, which is the one the log was created under: with 022 the
  // file has mode 0640, with 077 it has 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(::umask(022)) & 0777);

  // The directory "no" is missing, so the log cannot be opened and the message goes to err
  // instead.
  EXPECT_EQ(RunArgs({"-log-file", (dir_ / "no" / "dir.log").string()}), 1);
  EXPECT_EQ(err_.str().rfind("korvane: -log-file: ", 0), 0u);

  // Assembly and serving failures are logged under their own messages.
  std::string empty = Put("empty.yaml", "");
  // The mark selects the "startup failed" message but leaves the error's own text unchanged.
  result_ = errors::Mark(errors::New("listen on x: busy"), StartupError());
  EXPECT_EQ(RunArgs({"-config", empty, "-log-file", log}), 1);
  EXPECT_NE(Read(log).find("msg=\"startup failed\" err=\"listen on x: busy\""), std::string::npos)
      << Read(log);
  result_ = errors::New("accept failed");
  EXPECT_EQ(RunArgs({"-config", empty, "-log-file", log}), 1);
  EXPECT_NE(Read(log).find("msg=\"server failed\" err=\"accept failed\""), std::string::npos);
}

}  // namespace
}  // namespace korvane::cmd
