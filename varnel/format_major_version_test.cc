/*
 * Checks the on-disk format version from lookup to upgrade on an in-memory file system, then the
 * event types that report on a database. The ratchet test depends on order: the lookup yields a
 * marker, the ratchet moves that marker, and later assertions count the moves. The event tests
 * compare whole strings, so a change of wording, unit or spacing in a record's text fails here.
 * The listener test calls callbacks nobody set, which must be callable all the same.
 */
#include "varnel/format_major_version.h"

#include <gtest/gtest.h>

// The event records are built with designated initializers naming only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/testutil/testutil.h"
#include "varnel/event.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

// The version comes from the last part of the marker's name, so the cases differ only in that
// suffix. 012 and 025 sit just outside the two ends of the accepted range, 000 is refused with its
// own message, and abc is no number at all.
TEST(FormatMajorVersion, MarkerValues) {
  struct Case {
    const char* value;
    const char* err;  // nullptr: read as 13
  } cases[] = {
      {"000", "varnel: default format major version should not persisted"},
      {"012",
       "varnel: database \"db\" written in format major version 12 which is no longer supported"},
      {"025", "varnel: database \"db\" written in unknown format major version 25"},
      {"abc", "parsing format major version: \"abc\" is not a number"},
      {"013", nullptr},
  };
  for (const Case& c : cases) {
    auto fs = vfs::vfstest::MemFS::New();
    ASSERT_OK(fs->MkdirAll("db", 0700));
    std::string name = std::string("marker.format-version.000001.") + c.value;
    auto f = fs->Create("db/" + name, vfs::DiskWriteCategory{});
    ASSERT_OK(f);
    ASSERT_OK((*f)->Close());
    auto r = LookupFormatMajorVersion(fs, "db", {name});
    if (c.err == nullptr) {
      ASSERT_OK(r);
      EXPECT_EQ(r->version, FormatMajorVersion::kMinSupported);
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Going from 13 to 24 takes one upgrade per version, 24 - 13 = 11 of them, and the marker's
// iteration number ends at the same 11.
TEST(FormatMajorVersion, RatchetFrom13To24) {
  auto fs = vfs::vfstest::MemFS::New();
  ASSERT_OK(fs->MkdirAll("db", 0700));
  auto looked = LookupFormatMajorVersion(fs, "db", {});
  ASSERT_OK(looked);
  EXPECT_EQ(looked->version, FormatMajorVersion::kDefault);
  std::atomic<uint64_t> vers{13};
  bool ratcheting = false;
  std::vector<uint64_t> upgrades;
  FormatVersionRatchet r;
  r.vers = &vers;
  r.ratcheting = &ratcheting;
  r.marker = looked->marker.get();
  r.on_upgrade = [&](FormatMajorVersion v) { upgrades.push_back(static_cast<uint64_t>(v)); };
  r.logger = base::DefaultLogger();
  ASSERT_OK(RatchetFormatMajorVersionLocked(r, FormatMajorVersion::kNewest));
  EXPECT_EQ(upgrades, (std::vector<uint64_t>{14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
  EXPECT_EQ(looked->marker->iter(), 11u);
  EXPECT_FALSE(ratcheting);
  // The same version again does nothing; downwards fails and changes nothing.
  ASSERT_OK(RatchetFormatMajorVersionLocked(r, FormatMajorVersion::kNewest));
  EXPECT_EQ(RatchetFormatMajorVersionLocked(r, FormatMajorVersion::kDeleteSized).Message(),
            "varnel: database already at format major version 24; cannot reduce to 15");
  EXPECT_EQ(RatchetFormatMajorVersionLocked(r, FormatMajorVersion{25}).Message(),
            "varnel: unknown format version 25");
  // Neither the repeated call nor the two refused ones may move the marker or report an upgrade,
  // so both counts stay at 11.
  EXPECT_EQ(looked->marker->iter(), 11u);
  EXPECT_EQ(upgrades.size(), 11u);
  EXPECT_EQ(String(FormatMajorVersion::kNewest), "024");
  EXPECT_EQ(MaxTableFormat(FormatMajorVersion::kMinSupported), sstable::TableFormat::kVarnelV3);
  // An unsupported version panics here, whereas the ratchet hands back an error for one it cannot
  // go to.
  EXPECT_THROW(MaxTableFormat(FormatMajorVersion{12}), platform::Panic);
}

TEST(EventTexts, Lines) {
  // 1536 bytes are 1.5 times 1024, hence 1.5KB; the count of memtables decides between singular
  // and plural.
  FlushInfo flushing{.job_id = 3, .input = 1, .input_bytes = 1536};
  EXPECT_EQ(flushing.String(), "[JOB 3] flushing 1 memtable (1.5KB) to L0");
  flushing.input = 2;
  EXPECT_EQ(flushing.String(), "[JOB 3] flushing 2 memtables (1.5KB) to L0");
  EXPECT_EQ((LevelInfo{.level = 5}).String(), "L5 [] (0B) Score=0.00");
  EXPECT_EQ((WALCreateInfo{.job_id = 1, .file_num = base::DiskFileNum{7}}).String(),
            "[JOB 1] WAL created 000007");
  EXPECT_EQ((WALCreateInfo{.job_id = 1,
                           .file_num = base::DiskFileNum{7},
                           .recycled_file_num = base::DiskFileNum{2}})
                .String(),
            "[JOB 1] WAL created 000007 (recycled 000002)");
  EXPECT_EQ(
      (LowDiskSpaceInfo{.avail_bytes = 1 << 20, .total_bytes = 64 << 20, .percent_threshold = 2})
          .String(),
      "available disk space under 2% (1.0MB of 64MB)");
  PossibleAPIMisuseInfo misuse{.kind = APIMisuseKind::kIneffectualSingleDelete, .user_key = "k1"};
  EXPECT_EQ(misuse.String(), "possible API misuse: ineffectual SINGLEDEL (key=\"k1\")");
  // The redactable form wraps the quoted key in markers and leaves the fixed wording bare;
  // String() prints no markers.
  redact::Printer p;
  misuse.SafeFormat(p);
  EXPECT_EQ(p.RedactableText(),
            "possible API misuse: ineffectual SINGLEDEL (key=\u2039\"k1\"\u203a)");
  // A kind outside the enumerators replaces the whole text of the record, key included, while the
  // bare kind prints as unknown.
  misuse.kind = static_cast<APIMisuseKind>(5);
  EXPECT_EQ(misuse.String(), "invalid API misuse event");
  EXPECT_EQ(String(static_cast<APIMisuseKind>(255)), "unknown");
  CompactionInfo c{.job_id = 4, .reason = "default", .input = {LevelInfo{.level = 5}}};
  EXPECT_EQ(c.String(),
            "[JOB 4] compacting(default) L5 [] (0B) Score=0.00; OverlappingRatio: Single 0.00, "
            "Multi 0.00");
}

TEST(EventListener, DefaultsAndTee) {
  EventListener l;
  l.write_stall_begin = [](const WriteStallBeginInfo&) {};
  // Only write_stall_begin was set, so the two callbacks called below are there solely through
  // this step.
  l.EnsureDefaults(nullptr);
  const platform::Error x = platform::errors::New("x");
  l.background_error(x);  // does nothing without a logger
  EXPECT_EQ(x.Message(), "x");
  l.data_corruption(DataCorruptionInfo{});

  std::vector<std::string> calls;
  EventListener a, b;
  a.background_error = [&](const platform::Error& e) { calls.push_back("a " + e.Message()); };
  b.table_deleted = [&](const TableDeleteInfo&) { calls.push_back("b"); };
  EventListener t = TeeEventListener(a, b);
  t.background_error(platform::errors::New("boom"));
  t.table_deleted(TableDeleteInfo{});
  // Neither a nor b sets this one, so the tee has to supply something callable; calls still holds
  // just the two events that had a listener.
  t.write_stall_end();
  EXPECT_EQ(calls, (std::vector<std::string>{"a boom", "b"}));
}

}  // namespace
}  // namespace varnel
