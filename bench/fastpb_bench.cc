// The wire protocol's fast codecs beside the standard protobuf runtime, in the same run:
// decoding an ApplyManyRequest of 1,000 writes and a BulkImportRequest of 5,000 records, and
// encoding an ApplyManyResponse of 1,000 acknowledgements.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "bench/bench_util.h"
#include "internal/api/fastpb/fastpb.h"
#include "korvane/v1/data.pb.h"

namespace pb = ::korvane::v1;

namespace {

std::string Player(int i) {
  // The low four bytes of i go first, least significant byte leading, and the other twelve stay
  // zero. So 258 gives the bytes 2, 1, 0, 0 and then zeros, and different values of i give
  // different players of the same length.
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
    // op is pointed at each new operation in turn, so the three carry one increment and two sets,
    // with a long, a string and a double value between them.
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
    // Indexing the map by a new name inserts an empty value, which the setter then fills, so each
    // record ends up with four fields of four different value types.
    auto& f = *r->mutable_fields();
    f["coins"].set_long_value(i);
    f["name"].set_string_value("player" + std::to_string(i));
    f["level"].set_int_value(i % 100);
    f["joined"].set_timestamp_value(1700000000000 + i);
  }
  return req;
}

using Clock = std::chrono::steady_clock;

// The best nanoseconds per call of each contender over rounds that alternate between them,
// so that load changes on the shared machine hit both alike.
template <class A, class B>
std::pair<double, double> Alternating(A a, B b) {
  // Doubles the batch until one batch of a takes more than 20 ms, so that clock reads are a small
  // share of it. A call of 1 ms passes 16 (16 ms) and stops at 32. Only a is calibrated; b then
  // runs the same number of calls, however long they take.
  size_t iters = 1;
  for (;;) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; i++) bench::sink = a();
    if (std::chrono::duration<double>(Clock::now() - start).count() > 0.02) break;
    iters *= 2;
  }
  // The starting values are larger than any real batch time, so the first round replaces them.
  // Keeping the minimum drops rounds slowed by other load.
  double best_a = 1e300, best_b = 1e300;
  for (int round = 0; round < 15; round++) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; i++) bench::sink = a();
    best_a =
        std::min(best_a, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    start = Clock::now();
    for (size_t i = 0; i < iters; i++) bench::sink = b();
    best_b =
        std::min(best_b, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  // The best times are for whole batches, so they are divided by the calls in a batch.
  return {best_a / iters, best_b / iters};
}

void Print(const char* what, std::pair<double, double> r) {
  // The pair must hold the standard runtime's time first. The ratio is above 1 when fastpb is
  // faster: 3000 ns against 1000 ns prints 3.00x.
  std::printf("%-44s standard %12.0f ns   fastpb %12.0f ns   (%.2fx)\n", what, r.first, r.second,
              r.first / r.second);
}

// M appears in no parameter, so callers must name it. The bytes are serialized before the call and
// only read here, which keeps building the input out of the timings.
template <class M>
void Decode(const char* what, const std::string& data) {
  Print(what, Alternating(
                  [&] {
                    M m;
                    m.ParseFromString(data);
                    return static_cast<size_t>(m.IsInitialized());
                  },
                  [&] {
                    M m;
                    (void)korvane::fastpb::Unmarshal(data, m);
                    return static_cast<size_t>(m.IsInitialized());
                  }));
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
  // Both encoders write to this one string, declared outside the lambdas so that its storage can
  // be reused from call to call.
  std::string out;
  Print("encode ApplyManyResponse (1,000 outcomes)", Alternating(
                                                         [&] {
                                                           resp.SerializeToString(&out);
                                                           return out.size();
                                                         },
                                                         [&] {
                                                           // AppendMarshal adds to what the string holds, so
                                                           // without this each call would leave a longer buffer
                                                           // and the returned size would cover earlier messages
                                                           // too.
                                                           out.clear();
                                                           (void)korvane::fastpb::AppendMarshal(
                                                               out, resp);
                                                           return out.size();
                                                         }));
  return 0;
}
