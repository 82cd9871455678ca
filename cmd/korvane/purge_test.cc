/*
 * Runs RunPurge against the fixture's fake server and checks exit codes, both output streams and
 * the requests that arrived. One test covers the refusals made before any call, the other a
 * successful purge followed by one the server refuses. The fake's fields are set before each run
 * and read after it.
 */
#include "cmd/korvane/purge.h"

#include <gtest/gtest.h>

#include "cmd/korvane/history_test_server.h"

namespace korvane::cmd {
namespace {

using testing::ToolTest;

// Mixed case and no hyphens, so the expected output also proves that ids are printed in lowercase
// with hyphens.
const char* const kUUID = "0123456789ABCDEF0123456789abcdef";

TEST_F(ToolTest, PurgeNeedsItsConfirmation) {
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const Case cases[] = {
      {{}, "usage:\n  korvane purge -player <uuid> -yes\n"},
      {{"-player", "steve", "-yes"}, "korvane: -player must be a UUID\n"},
      {{"-player", kUUID},
       "This permanently erases all data of player 01234567-89ab-cdef-0123-456789abcdef. Run "
       "again with -yes to do it.\n"},
      {{"-player", kUUID, "-force"}, "flag provided but not defined: -force"},
  };
  for (const Case& c : cases) {
    Ran r = Run(RunPurge, c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The cases share one fake, so this single check covers all four runs.
  EXPECT_TRUE(fake_.purge_asked.empty()) << "nothing is sent before the confirmation";
}

TEST_F(ToolTest, PurgeReportsWhatWasErased) {
  fake_.purged.set_records(2);
  fake_.purged.set_history_entries(1500);
  fake_.purged.set_changes(12);
  Ran r = Run(RunPurge, {"-player", kUUID, "-yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Erased player 01234567-89ab-cdef-0123-456789abcdef: 2 records, 1500 history "
            "entries, 12 change log entries.\n");
  ASSERT_EQ(fake_.purge_asked.size(), 1u);
  EXPECT_EQ(fake_.purge_asked[0].player(),
            std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16));

  // The counts set above stay in place, so the empty output below shows they are not printed when
  // the call fails.
  fake_.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              "this player is online on lobby-1; they must leave first");
  r = Run(RunPurge, {"-player", kUUID, "-yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: this player is online on lobby-1; they must leave first\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvane::cmd
