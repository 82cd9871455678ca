// Stored records. Input: a limit byte, then a record's protobuf encoding. Checked: the full
// encoding decodes to the record without its large fields, which it lists sorted; a
// re-encoding after a write of the first field equals the full encoding byte for byte.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "fuzz/proto_equal.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/codec/record_codec.h"

namespace spb = korvane::storage::v1;
namespace storage = korvane::storage;

std::vector<std::string> fuzz::Seeds() {
  spb::StoredRecord r;
  r.set_version(2);
  r.set_updated_at_ms(-1);
  (*r.mutable_fields())["a"].set_string_value(std::string(40, 'x'));
  (*r.mutable_fields())["b"].set_double_value(1.5);
  (*r.mutable_fields())["c"].mutable_list_value()->add_values()->set_int_value(1);
  r.set_history_actor("srv");
  r.add_external("z");
  return {std::string(1, '\x20') + r.SerializeAsString(),
          std::string(1, '\xff') + r.SerializeAsString()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  size_t limit = in.Byte() * 4;
  std::string_view body = in.Rest();
  spb::StoredRecord r;
  if (!r.ParseFromArray(body.data(), static_cast<int>(body.size()))) return 0;
  auto full = storage::EncodeStoredRecord(std::string(), r, limit);
  FUZZ_CHECK(full.has_value());
  FUZZ_CHECK(std::is_sorted(full->large.begin(), full->large.end()));
  spb::StoredRecord back;
  FUZZ_CHECK(!storage::Decode(full->data, back));
  FUZZ_CHECK(back.fields_size() + full->large.size() == r.fields().size());
  for (const auto& [name, value] : back.fields()) {
    FUZZ_CHECK(fuzz::SameMessage(value, r.fields().at(name)));
  }
  FUZZ_CHECK(back.external_size() == static_cast<int>(full->large.size()));

  if (r.fields().empty()) return 0;
  std::vector<std::string> touched = {r.fields().begin()->first};
  storage::Stored prev{full->data, full->size};
  auto re = storage::ReencodeStoredRecord(std::string(), full->large, r, limit, prev, touched);
  FUZZ_CHECK(re.has_value());
  if (!re->has_value()) return 0;
  spb::StoredRecord got;
  FUZZ_CHECK(!storage::Decode((*re)->data, got));
  FUZZ_CHECK_MSG(fuzz::SameMessage(got, back), got.DebugString() + back.DebugString());
  FUZZ_CHECK((*re)->size == full->size);
  FUZZ_CHECK((*re)->data == full->data);
  return 0;
}
