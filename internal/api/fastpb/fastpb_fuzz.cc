// Differential check of the wire protocol's codec against the standard runtime. Input: a
// selector byte, then bytes decoded as an ApplyRequest, an ApplyManyRequest or a
// BulkImportRequest (or an ApplyResponse / ApplyManyResponse, which are then encoded).
// Checked: both decoders accept the same inputs and yield equal messages; encodings are
// byte for byte the standard ones.

#include "fuzz/fuzz.h"
#include "fuzz/proto_equal.h"
#include "internal/api/fastpb/fastpb.h"
#include "korvane/v1/data.pb.h"

namespace pb = ::korvane::v1;

namespace {

template <class M>
void Decode(std::string_view data) {
  M fast, standard;
  bool std_ok = standard.ParseFromArray(data.data(), static_cast<int>(data.size()));
  bool fast_ok = !korvane::fastpb::Unmarshal(data, fast);
  FUZZ_CHECK(fast_ok == std_ok);
  if (std_ok) {
    FUZZ_CHECK_MSG(fuzz::SameMessage(fast, standard),
                   fast.DebugString() + "\nvs\n" + standard.DebugString());
  }
}

template <class M>
void Encode(std::string_view data) {
  M m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) return;
  std::string out;
  FUZZ_CHECK(!korvane::fastpb::AppendMarshal(out, m));
  FUZZ_CHECK(out == m.SerializeAsString());
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  pb::ApplyRequest a;
  a.mutable_ref()->set_namespace_("game");
  a.mutable_ref()->set_collection("stats");
  a.mutable_ref()->set_id("steve");
  a.set_expected_version(0);
  auto* op = a.add_operations();
  op->set_field("coins");
  op->mutable_increment()->set_int_value(-1);
  op = a.add_operations();
  op->set_field("inv");
  op->mutable_set()->mutable_inventory_value()->set_size(9);
  pb::ApplyManyRequest many;
  *many.add_writes() = a;
  *many.add_writes() = a;
  pb::BulkImportRequest bulk;
  bulk.set_import_id("x");
  auto* rec = bulk.add_records();
  rec->set_player(std::string(16, '\x01'));
  (*rec->mutable_fields())["d"].set_double_value(2.5);
  pb::ApplyManyResponse resp;
  resp.add_results()->mutable_response()->set_version(7);
  resp.add_results()->mutable_error()->set_code(3);
  return {std::string("\x00", 1) + a.SerializeAsString(), "\x01" + many.SerializeAsString(),
          "\x02" + bulk.SerializeAsString(), "\x04" + resp.SerializeAsString()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte() % 5;
  std::string_view rest = in.Rest();
  switch (which) {
    case 0:
      Decode<pb::ApplyRequest>(rest);
      break;
    case 1:
      Decode<pb::ApplyManyRequest>(rest);
      break;
    case 2:
      Decode<pb::BulkImportRequest>(rest);
      break;
    case 3:
      Encode<pb::ApplyResponse>(rest);
      break;
    default:
      Encode<pb::ApplyManyResponse>(rest);
      break;
  }
  return 0;
}
