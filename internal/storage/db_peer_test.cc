// Real peers read what the storage handle stores: the system protoc and Python's protobuf
// runtime decode the stored records (their encoding byte stripped), from the live store and
// from a checkpoint of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/storage/codec/codec.h"
#include "internal/storage/codec/record_codec.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace korvane::storage {
namespace {

// Returns what the command wrote to standard output; standard error is not captured unless the
// command redirects it. A non-zero exit status fails the test, but the output read so far is still
// returned.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command, so it comes after the pipe is read to its end: a command with
  // much output would otherwise block on a full pipe.
  EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// fields is a protobuf map, whose order in text output is not to be relied on. That is why the
// protoc checks below search for single entries instead of comparing the whole text.
spb::StoredRecord Record(uint64_t version, const std::string& actor, int32_t coins,
                         const std::string& name) {
  spb::StoredRecord r;
  r.set_version(version);
  r.set_updated_at_ms(1797485400250);
  r.set_history_actor(actor);
  (*r.mutable_fields())["coins"].set_int_value(coins);
  (*r.mutable_fields())["name"].set_string_value(name);
  return r;
}

TEST(StoragePeers, ProtocAndPythonReadStoredRecords) {
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  const char* bin = std::getenv("KORVANE_BINARY_DIR");
  const char* python = std::getenv("KORVANE_PYTHON");
  ASSERT_TRUE(src && bin && python);
  platform::testutil::TempDir dir;
  Options o;
  Result<std::unique_ptr<DB>> db = DB::Open(dir.Join("db"), o);
  ASSERT_OK(db);
  // The records reach for the edges: an empty actor and name with a negative number, a version of
  // 2^40 that needs more than 32 bits, the largest int32, and text outside ASCII. The literal
  // after \xb6 is split because a hex escape would otherwise take the following b as one more
  // digit.
  const std::vector<spb::StoredRecord> records = {Record(7, "alice", 42, "Steve"),
                                                  Record(1, "", -1, ""),
                                                  Record(uint64_t(1) << 40,
                                                         "b\xc3\xb6"
                                                         "b",
                                                         2147483647, "\xe2\x9c\x93")};
  std::vector<std::string> values;
  Batch b = (*db)->NewBatch();
  for (size_t i = 0; i < records.size(); i++) {
    Result<EncodedRecord> e = EncodeStoredRecord("", records[i], 1 << 20);
    ASSERT_OK(e);
    values.push_back(e->data);
    b.Set("r" + std::to_string(i), e->data);
  }
  ASSERT_OK(b.Commit());
  // The checkpoint is taken while the store is open, and both directories are then read by the
  // same loop.
  ASSERT_OK((*db)->Checkpoint(dir.Join("cp")));
  ASSERT_OK((*db)->Close());

  for (const char* store : {"db", "cp"}) {
    SCOPED_TRACE(store);
    Options ro;
    ro.read_only = true;
    Result<std::unique_ptr<DB>> r = DB::Open(dir.Join(store), ro);
    ASSERT_OK(r);
    std::string hex_lines;
    for (size_t i = 0; i < values.size(); i++) {
      Result<std::optional<std::string>> v = (*r)->Get("r" + std::to_string(i));
      ASSERT_OK(v);
      ASSERT_EQ(*v, values[i]);  // exactly the bytes given
      // The first stored byte names the encoding and is not part of the message. The peers
      // understand plain protobuf only, so it is cut off before they see the value.
      ASSERT_EQ((**v)[0], kEncodingProto);
      const std::string body = (*v)->substr(1);
      hex_lines += platform::text::Hex(body) + "\n";
      const std::string in = dir.Join("value.bin");
      // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
      // and closed before protoc reads it.
      std::ofstream(in, std::ios::binary) << body;
      const std::string protoc = std::string(KORVANE_PROTOC) + " -I '" + src +
                                 "/internal/storage/storagepb' -I '" + src + "/proto' ";
      const std::string text =
          Shell(protoc + "--decode=korvane.storage.v1.StoredRecord storage.proto < '" + in + "'");
      spb::StoredRecord want = records[i];
      EXPECT_NE(text.find("version: " + std::to_string(want.version())), std::string::npos) << text;
      EXPECT_NE(text.find("int_value: " + std::to_string(want.fields().at("coins").int_value())),
                std::string::npos)
          << text;
      // Decoding without the schema checks the bytes themselves: the version must come first,
      // under field number 1, as in "1: 7" for the first record.
      const std::string raw = Shell(protoc + "--decode_raw < '" + in + "'");
      EXPECT_TRUE(raw.starts_with("1: " + std::to_string(want.version()) + "\n")) << raw;
    }
    ASSERT_OK((*r)->Close());

    const std::string lines = dir.Join("values.hex");
    std::ofstream(lines) << hex_lines;
    // Standard error is joined to the output, so a Python warning or traceback breaks the exact
    // comparison below and shows in its message. The variable keeps Python from leaving bytecode
    // files in the source tree.
    const std::string out =
        Shell(std::string("PYTHONDONTWRITEBYTECODE=1 '") + python + "' '" + src +
              "/internal/storage/peer_read.py' '" + bin + "/pygen_storage' '" + lines + "' 2>&1");
    // One line for each record, in the order stored. The second has two spaces after the version
    // because its actor is empty.
    EXPECT_EQ(out,
              "7 alice coins=int_value:42 name=string_value:'Steve'\n"
              "1  coins=int_value:-1 name=string_value:''\n"
              "1099511627776 b\xc3\xb6"
              "b coins=int_value:2147483647 name=string_value:'\xe2\x9c\x93'\n");
  }
}

}  // namespace
}  // namespace korvane::storage
