/*
 * Starts real child processes through process::Run and checks what comes back: the output, the
 * kept end of stderr, the exit or signal state, and the error when a child cannot start or its
 * context ends. Most cases build their Options with Shell and then adjust a field before the run.
 * The last test turns to the test process itself: thread priority, CPU time and executable path.
 * /bin/sh, /bin/ls and a mounted /proc are needed.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/testutil/testutil.h"

namespace platform::process {
namespace {

Options Shell(std::string script, std::string input = "") {
  Options o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.env = Environment({}, {});
  o.input = std::move(input);
  return o;
}

TEST(Run, FeedsInputAndCollectsBothOutputs) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // More than a pipe holds each way, so a parent that wrote before reading would stall.
  Options o = Shell(
      "cat; printf 'first line\\n' >&2; head -c 10000 /dev/zero | tr '\\0' e >&2; "
      "exit 3",
      big);
  // stderr receives the 11 bytes of "first line\n" and then 10000 e's, so the last 100 bytes are
  // all e's; keeping the beginning instead would show "first line".
  o.stderr_tail = 100;
  auto r = process::Run(sync::Context::Background(), o);
  ASSERT_OK(r);
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->WaitStatus(), "exit status 3");
  EXPECT_FALSE(r->Success());
  EXPECT_TRUE(r->output == big);
  EXPECT_EQ(r->stderr_tail, std::string(100, 'e'));
  EXPECT_GE(r->cpu_nanos, 0);
  EXPECT_FALSE(r->drain_cut);
}

TEST(Run, ReportsSignalsAndStartFailures) {
  // $$ is the shell's own pid, so the direct child dies by the signal instead of exiting with a
  // code.
  auto r = process::Run(sync::Context::Background(), Shell("kill -9 $$"));
  ASSERT_OK(r);
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->WaitStatus(), "signal: killed");

  Options missing;
  missing.path = "/nonexistent/program";
  auto m = process::Run(sync::Context::Background(), missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "fork/exec /nonexistent/program: No such file or directory");

  // A child that never reads its input still ends the run.
  auto deaf = process::Run(sync::Context::Background(), Shell("exit 0", std::string(1 << 20, 'x')));
  ASSERT_OK(deaf);
  EXPECT_TRUE(deaf->Success());
}

TEST(Run, ChildInheritsOnlyItsStandardStreams) {
  Options o;
  o.path = "/bin/ls";
  o.args = {"/proc/self/fd"};
  o.env = Environment({}, {});
  auto r = process::Run(sync::Context::Background(), o);
  ASSERT_OK(r);
  // 3 is the directory ls itself reads.
  EXPECT_EQ(r->output, "0\n1\n2\n3\n");
}

TEST(Run, EnvironmentDropsSecretsAndSetsOnce) {
  ASSERT_EQ(::setenv("KORVANE_TOKEN", "secret-token", 1), 0);
  ASSERT_EQ(::setenv("KORVANE_S3_SECRET_ACCESS_KEY", "secret-key", 1), 0);
  ASSERT_EQ(::setenv("KORVANE_BACKUP_WORKER", "0", 1), 0);
  Options o = Shell("env");
  // Built while the three variables are still set: after the unsetenv calls there would be nothing
  // left to drop or replace.
  o.env =
      Environment({"KORVANE_TOKEN", "KORVANE_S3_SECRET_ACCESS_KEY"}, {"KORVANE_BACKUP_WORKER=1"});
  ::unsetenv("KORVANE_TOKEN");
  ::unsetenv("KORVANE_S3_SECRET_ACCESS_KEY");
  ::unsetenv("KORVANE_BACKUP_WORKER");
  auto r = process::Run(sync::Context::Background(), o);
  ASSERT_OK(r);
  // Both values contain "secret", so one search covers them; it is case-sensitive, so the SECRET
  // in a variable's name does not match.
  EXPECT_EQ(r->output.find("secret"), std::string::npos) << r->output;
  size_t at = r->output.find("KORVANE_BACKUP_WORKER=");
  ASSERT_NE(at, std::string::npos);
  // 22 characters of name and "=", then "1" and the newline, make 24.
  EXPECT_EQ(r->output.substr(at, 24), "KORVANE_BACKUP_WORKER=1\n");
  // Fails if the inherited "=0" entry stayed beside the new one.
  EXPECT_EQ(r->output.find("KORVANE_BACKUP_WORKER=", at + 1), std::string::npos);
}

TEST(Run, CancelKillsTheChild) {
  auto ctx = sync::Context::WithCancel(sync::Context::Background());
  ctx.Cancel();
  auto before = process::Run(ctx, Shell("exit 0"));
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(errors::Is(before.error(), errors::Canceled()));

  // The deadline passes while the child sleeps: it is killed and reaped, never waited out.
  auto timed =
      sync::Context::WithTimeout(sync::Context::Background(), std::chrono::milliseconds(50));
  // exec replaces the shell with sleep, so the kill reaches the sleeper itself and no grandchild
  // is left holding the pipes.
  auto r = process::Run(timed, Shell("exec sleep 600"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), errors::DeadlineExceeded())) << r.error().Message();

  auto cancel = sync::Context::WithCancel(sync::Context::Background());
  // The cancel may land before or during the run; both must end in Canceled.
  std::thread t([&] { cancel.Cancel(); });
  auto c = process::Run(cancel, Shell("exec sleep 600"));
  t.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), errors::Canceled()));
}

TEST(Run, DrainingEndsAtItsLimit) {
  // The grandchild keeps both pipes open after its parent exits.
  Options o = Shell("sleep 600 & echo $!; exit 0");
  o.drain_limit = std::chrono::milliseconds(100);
  auto r = process::Run(sync::Context::Background(), o);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Success());
  EXPECT_TRUE(r->drain_cut);
  int grandchild = std::atoi(r->output.c_str());
  // atoi gives 0 when no number was printed, and kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(Priority, LowersTheCallingThread) {
  // Linux keeps scheduling class, nice value and I/O class per thread: a thread of its own
  // leaves the test process as it was.
  std::string before, after;
  int nice = 0;
  std::thread t([&] {
    before = Priority();
    LowerOwnPriority();
    after = Priority();
    // An id of 0 means the caller, so this has to be read inside the thread.
    nice = ::getpriority(PRIO_PROCESS, 0);
  });
  t.join();
  EXPECT_EQ(before, "normal");
  EXPECT_EQ(after, "idle");
  EXPECT_EQ(nice, 19);
  EXPECT_EQ(Priority(), "normal");
  int64_t a = OwnCPUTime();
  // volatile keeps the loop from being optimized away, so it really uses CPU time.
  volatile uint64_t x = 0;
  for (int i = 0; i < 10000000; i++) x = x + i;
  EXPECT_GT(OwnCPUTime(), a);
  auto exe = Executable();
  ASSERT_OK(exe);
  EXPECT_TRUE(exe->ends_with("platform_process_test")) << *exe;
}

}  // namespace
}  // namespace platform::process
