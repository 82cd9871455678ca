// The wire protocol's fast codecs beside the standard protobuf runtime, in the same run:
// decoding an ApplyManyRequest of 1,000 writes and a BulkImportRequest of 5,000 records, and
// encoding an ApplyManyResponse of 1,000 acknowledgements.
#include <cstdio>
#include <string>

#include "bench/bench_util.h"
#include "internal/api/fastpb/fastpb.h"
#include "korvane/v1/data.pb.h"

namespace pb = ::korvane::v1;

namespace {

std::string Player(int i) {
  std::string p(16, '\0');
  for (int b = 0; b < 4; b++) p[b] = static_cast<char>(i >> (8 * b));
  return p;
}

pb::ApplyManyRequest Writes(int n) {
  pb::ApplyManyRequest req;
  for (int i = 0; i < n; i++) {
    pb::ApplyRequest* w = req.add_writes();
    w->mutable_ref()->set_namespace_("survival");
    w->mutable_ref()->set_collection("players");
    w->mutable_ref()->set_player(Player(i));
    w->set_epoch(1000 + i);
    auto* op = w->add_operations();
    op->set_field("coins");
    op->mutable_increment()->set_long_value(5);
    op = w->add_operations();
    op->set_field("last_server");
    op->mutable_set()->set_string_value("lobby-3");
    op = w->add_operations();
    op->set_field("health");
    op->mutable_set()->set_double_value(17.5);
  }
  return req;
}

pb::BulkImportRequest Records(int n) {
  pb::BulkImportRequest req;
  req.set_import_id("0123456789abcdef0123456789abcdef");
  for (int i = 0; i < n; i++) {
    pb::ImportRecord* r = req.add_records();
    r->set_player(Player(i));
    auto& f = *r->mutable_fields();
    f["coins"].set_long_value(i);
    f["name"].set_string_value("player" + std::to_string(i));
    f["level"].set_int_value(i % 100);
    f["joined"].set_timestamp_value(1700000000000 + i);
  }
  return req;
}

template <class M>
void Decode(const char* what, const std::string& data) {
  char name[96];
  std::snprintf(name, sizeof name, "%s standard", what);
  double standard = bench::BestNsPerOp([&] {
    M m;
    m.ParseFromString(data);
    return static_cast<size_t>(m.IsInitialized());
  });
  double fast = bench::BestNsPerOp([&] {
    M m;
    (void)korvane::fastpb::Unmarshal(data, m);
    return static_cast<size_t>(m.IsInitialized());
  });
  std::printf("%-40s %12.0f ns\n", name, standard);
  std::snprintf(name, sizeof name, "%s fastpb", what);
  std::printf("%-40s %12.0f ns   (%.2fx the standard runtime)\n", name, fast, standard / fast);
}

}  // namespace

int main() {
  // Each round decodes into a fresh message and destroys it.
  Decode<pb::ApplyManyRequest>("decode ApplyManyRequest (1,000 writes)",
                               Writes(1000).SerializeAsString());
  Decode<pb::BulkImportRequest>("decode BulkImportRequest (5,000 records)",
                                Records(5000).SerializeAsString());

  pb::ApplyManyResponse resp;
  for (int i = 0; i < 1000; i++) resp.add_results()->mutable_response()->set_version(1 + i * 7);
  std::string out;
  double standard = bench::BestNsPerOp([&] {
    resp.SerializeToString(&out);
    return out.size();
  });
  double fast = bench::BestNsPerOp([&] {
    out.clear();
    (void)korvane::fastpb::AppendMarshal(out, resp);
    return out.size();
  });
  std::printf("%-40s %12.0f ns\n", "encode ApplyManyResponse (1,000) standard", standard);
  std::printf("%-40s %12.0f ns   (%.2fx the standard runtime)\n",
              "encode ApplyManyResponse (1,000) fastpb", fast, standard / fast);
  return 0;
}
