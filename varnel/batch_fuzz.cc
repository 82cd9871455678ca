// Batch representations from outside (a log record): any bytes are refused or read without
// harm; the records of an accepted batch, written again through the batch's own appends, read
// back the same; indexing and applying them to a memtable never fails on memory.
#include <optional>
#include <tuple>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/batch.h"
#include "varnel/mem_table.h"

namespace {

using varnel::Batch;
using varnel::base::InternalKeyKind;
using Rec = std::tuple<InternalKeyKind, std::string, std::optional<std::string>>;

// The records, or nullopt when the reader refuses the bytes.
std::optional<std::vector<Rec>> Records(const Batch& b) {
  std::vector<Rec> out;
  varnel::batchrepr::Reader r = b.Reader();
  for (;;) {
    auto e = r.Next();
    if (!e) return std::nullopt;
    if (!e->has_value()) return out;
    std::optional<std::string> v;
    if ((*e)->value) v = std::string(*(*e)->value);
    out.emplace_back((*e)->kind, std::string((*e)->key), v);
  }
}

bool Writable(InternalKeyKind k) {
  return k != InternalKeyKind::kIngestSST && k != InternalKeyKind::kExcise &&
         k != InternalKeyKind::kRangeDelete && k != InternalKeyKind::kSeparator &&
         k != InternalKeyKind::kInvalid;
}

varnel::DB* FakeStore(Batch* b) { return reinterpret_cast<varnel::DB*>(b); }

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  Batch a;
  (void)a.Set("key", "value");
  (void)a.Delete("gone");
  (void)a.LogData("log");
  seeds.emplace_back(a.Repr());
  Batch b;
  (void)b.DeleteRange("a", "m");
  (void)b.RangeKeySet("c", "f", "@5", "v");
  (void)b.RangeKeyUnset("d", "e", "@3");
  (void)b.RangeKeyDelete("x", "z");
  (void)b.DeleteSized("abc", 5);
  (void)b.SingleDelete("s");
  (void)b.Merge("m", "op");
  b.SetSeqNum(100);
  seeds.emplace_back(b.Repr());
  Batch c;
  (void)c.Excise("a", "b");
  (void)c.IngestSST(varnel::base::TableNum{7});
  seeds.emplace_back(c.Repr());
  seeds.emplace_back(std::string(12, '\0'));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Batch b;
  b.set_db(FakeStore(&b));
  if (b.SetRepr(std::string(fuzz::AsString(data, size)))) {
    b.set_db(nullptr);
    return 0;
  }
  std::optional<std::vector<Rec>> recs = Records(b);
  FUZZ_CHECK(recs.has_value());  // RefreshMemTableSize walked every record
  bool ingest = false, writable = true;
  for (const Rec& r : *recs) {
    const InternalKeyKind k = std::get<0>(r);
    ingest |= k == InternalKeyKind::kIngestSST || k == InternalKeyKind::kExcise;
    writable &= Writable(k) || k == InternalKeyKind::kRangeDelete;
  }
  if (ingest) {
    // Ingestion records are refused by an indexed batch, which stays empty.
    Batch* ib = varnel::NewIndexedBatch(FakeStore(&b), varnel::base::DefaultComparer());
    FUZZ_CHECK(ib->Apply(b));
    FUZZ_CHECK(ib->Count() == 0);
    ib->set_db(nullptr);
    (void)ib->Close();
  }
  if (!ingest && writable) {
    // Written again record by record, the batch reads back the same.
    Batch again;
    for (const auto& [kind, key, value] : *recs) {
      platform::Error err;
      if (kind == InternalKeyKind::kRangeDelete) {
        err = again.DeleteRange(key, value.value_or(""));
      } else {
        err = again.AddInternalKey(varnel::base::MakeInternalKey(key, 0, kind), value.value_or(""));
      }
      FUZZ_CHECK_MSG(!err, err.Message());
    }
    FUZZ_CHECK(Records(again) == recs);

    // Indexed and iterated; applied to a memtable when the header's count is right.
    Batch* ib = varnel::NewIndexedBatch(FakeStore(&b), varnel::base::DefaultComparer());
    if (!ib->Apply(b)) {
      auto it = ib->NewInternalIter(nullptr);
      for (auto* kv = it->First(); kv != nullptr; kv = it->Next()) {
      }
      (void)it->Close();
      (void)ib->NewRangeDelIter(nullptr, ib->NextSeqNum());
      (void)ib->NewRangeKeyIter(nullptr, ib->NextSeqNum());
    }
    ib->set_db(nullptr);
    (void)ib->Close();

    varnel::MemTableOptions o;
    o.comparer = varnel::base::DefaultComparer();
    o.size = 1 << 20;
    varnel::MemTable m(o);
    b.SetSeqNum(1);
    if (!m.Prepare(&b)) {
      (void)m.Apply(&b, 1);
      m.WriterUnref();
      auto it = m.NewIter(nullptr);
      for (auto* kv = it->First(); kv != nullptr; kv = it->Next()) {
      }
      (void)it->Close();
    }
  }
  b.set_db(nullptr);
  return 0;
}
