// Change-log values. Input: one stored change-log value. Checked: decoding fails only with its
// own errors; a decoded change, encoded again, decodes to an equal change; a group walk never
// reads past the value.

#include "fuzz/fuzz.h"
#include "fuzz/proto_equal.h"
#include "internal/storage/codec/codec.h"

namespace spb = korvane::storage::v1;
namespace storage = korvane::storage;

// Starts the fuzzer from one change in three shapes: the compact form, the protobuf form and a
// group that holds the compact form twice. The sample has a negative long, a list value, a removed
// name, a transaction id and an import count, so the compact seed already contains the sections
// that depend on flags.
std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  spb::StoredChange c;
  c.set_namespace_("game");
  c.set_collection("stats");
  c.set_key(std::string(16, '\x01'));
  c.set_player_key(true);
  c.set_version(3);
  c.set_time_ms(1700000000000);
  (*c.mutable_fields())["coins"].set_long_value(-4);
  (*c.mutable_fields())["tags"].mutable_list_value()->add_values()->set_string_value("a");
  c.add_removed("old");
  c.set_transaction_id("tx");
  c.set_imported(5);
  auto compact = storage::EncodeChange(c);
  auto proto = storage::Encode(c);
  if (compact) seeds.push_back(*compact);
  if (proto) seeds.push_back(*proto);
  if (compact) {
    std::string group;
    storage::StartChangeGroup(group, 2);
    // Steps 0 and 1 give the entries offsets 0 and 1; a second step of 0 would be refused as a
    // duplicate number.
    storage::AppendGroupEntry(group, 0, *compact);
    storage::AppendGroupEntry(group, 1, *compact);
    seeds.push_back(group);
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value = fuzz::AsString(data, size);
  auto check = [](std::string_view one) {
    spb::StoredChange c;
    // A refused input is a pass, and returning no error lets the walk go on to the next entry of a
    // group.
    if (storage::Decode(one, c)) return platform::Error();
    auto again = storage::EncodeChange(c);
    FUZZ_CHECK(again.has_value());
    spb::StoredChange back;
    FUZZ_CHECK(!storage::Decode(*again, back));
    FUZZ_CHECK_MSG(fuzz::SameMessage(c, back), c.DebugString());
    return platform::Error();
  };
  (void)storage::ChangeEntries(value, [&](uint64_t, std::string_view one) {
    FUZZ_CHECK(one.data() >= value.data() && one.data() + one.size() <= value.data() + size);
    return check(one);
  });
  return 0;
}
