// What the engine writes, read by independent peers: the system protoc decodes stored records,
// large-field values and catalog descriptors from their schema; a Python reader of the change
// log's compact form walks each group by its steps and agrees with ChangesAfter on every
// number, key and version; Python protobuf's deterministic encoding of transaction writes
// gives the request hash the engine stores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;

class PeerTest : public EngineFixture {
 protected:
  // Passes data through files in the test's directory. A command that fails is reported as a test
  // failure, but whatever it wrote is still returned.
  std::string Run(const std::string& cmd, const std::string& input) {
    std::string base = dir_.Join("peer");
    {
      // The inner scope closes the file, and so flushes it, before the command reads it.
      std::ofstream in(base + ".in", std::ios::binary);
      in << input;
    }
    std::string full = cmd + " < '" + base + ".in' > '" + base + ".out'";
    EXPECT_EQ(std::system(full.c_str()), 0) << full;
    std::ifstream out(base + ".out", std::ios::binary);
    std::stringstream ss;
    ss << out.rdbuf();
    return ss.str();
  }
  // Returns protoc's text form of a stored value. The first byte must be 1; it is the store's own
  // mark and not part of the message, so it is cut off before decoding. KORVANE_SOURCE_DIR has to
  // be set, as the schemas are read from the source tree.
  std::string Protoc(std::string_view type, std::string_view value) {
    const std::string src = std::getenv("KORVANE_SOURCE_DIR");
    EXPECT_EQ(value.substr(0, 1), "\x01");
    return Run(std::string(KORVANE_PROTOC) + " -I '" + src + "/internal/storage/storagepb' -I '" +
                   src + "/proto' --decode=" + std::string(type) + " storage.proto",
               std::string(value.substr(1)));
  }
  std::string Stored(const std::string& key) {
    Result<std::optional<std::string>> v = db_->Get(key);
    EXPECT_OK(v);
    return v->value_or("");
  }
};

TEST_F(PeerTest, ProtocReadsRecordsAndDescriptors) {
  // 600 bytes are above the limit of 512, so big gets a key of its own while small stays inside
  // the record. The 3 is the epoch looked for below.
  ASSERT_OK(eng_->Apply(IDRef("r"), Ops({Set("small", Int(7)), Set("big", Bytes(600))}), 3,
                        std::nullopt));
  CollectionPtr c = cat_->Lookup("game", "world");
  std::string rec =
      Protoc("korvane.storage.v1.StoredRecord", Stored(keys::Record(c->NamespaceID, c->ID, "r")));
  EXPECT_NE(rec.find("version: 1"), std::string::npos) << rec;
  EXPECT_NE(rec.find("fence_epoch: 3"), std::string::npos) << rec;
  EXPECT_NE(rec.find("key: \"small\""), std::string::npos) << rec;
  EXPECT_NE(rec.find("int_value: 7"), std::string::npos) << rec;
  // The record carries only the name of the large field; its value is decoded from the field's own
  // key next.
  EXPECT_NE(rec.find("external: \"big\""), std::string::npos) << rec;
  std::string big =
      Protoc("korvane.v1.Value", Stored(keys::Field(c->NamespaceID, c->ID, "r", "big")));
  EXPECT_NE(big.find("bytes_value: \"xxx"), std::string::npos) << big;
  std::string ns =
      Protoc("korvane.storage.v1.NamespaceDescriptor", Stored(keys::Namespace("game")));
  EXPECT_NE(ns.find("name: \"game\""), std::string::npos) << ns;
  std::string desc = Protoc("korvane.storage.v1.CollectionDescriptor",
                            Stored(keys::Collection(c->NamespaceID, "players")));
  EXPECT_NE(desc.find("kind: COLLECTION_KIND_PLAYER"), std::string::npos) << desc;
  EXPECT_NE(desc.find("type: FIELD_TYPE_LONG"), std::string::npos) << desc;
}

// Numbers are varints, seven bits a byte with the lowest first: ac 02 is 44 + 2 * 128 = 300. The
// sequence is in bytes 1 to 8 of the key, big-endian. A value starting with 3 is a group, whose
// steps add up from that number: from 10, steps 0, 1 and 1 would give 10, 11 and 12. Any other
// value must be a single change starting with 2.
constexpr char kReader[] = R"PY(
import sys
def varint(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7f) << s; s += 7
        if c < 0x80: return v, i
def blob(b, i):
    n, i = varint(b, i)
    return b[i:i + n], i + n
def change(seq, e):
    if e[0] != 2: raise SystemExit("not a compact change")
    flags, i = varint(e, 1)
    ns, i = blob(e, i); coll, i = blob(e, i); key, i = blob(e, i)
    version, i = varint(e, i)
    print(seq, key.hex(), version)
for line in sys.stdin:
    k, v = (bytes.fromhex(x) for x in line.split())
    seq = int.from_bytes(k[1:9], "big")
    if v[0] == 3:
        n, i = varint(v, 1)
        for _ in range(n):
            step, i = varint(v, i)
            seq += step
            e, i = blob(v, i)
            change(seq, e)
    else:
        change(seq, v)
)PY";

TEST_F(PeerTest, PythonWalksChangeGroups) {
  ASSERT_OK(eng_->Apply(IDRef("a"), Ops({Set("x", Int(1))}), 0, std::nullopt));
  std::vector<ApplyWrite> ws;
  // With the write before and the delete after it, this batch of five makes the 7 events expected
  // at the end.
  for (int i = 0; i < 5; i++) {
    ws.push_back(Write(PlayerRef(Player(i)), Ops({Set("coins", Long(i))})));
  }
  ASSERT_OK(eng_->ApplyMany(Actor{}, ws));
  ASSERT_OK(eng_->Delete(IDRef("a"), 0, std::nullopt));

  Result<std::vector<storage::KV>> kvs =
      db_->Scan(keys::ChangePrefix(), keys::PrefixEnd(keys::ChangePrefix()), 0);
  ASSERT_OK(kvs);
  std::string input;
  // Keys and values are binary and may contain spaces or line ends, so they travel as hex, one
  // pair a line.
  for (const storage::KV& kv : *kvs) {
    input += platform::text::Hex(kv.key) + " " + platform::text::Hex(kv.value) + "\n";
  }
  std::string script = dir_.Join("reader.py");
  {
    std::ofstream f(script);
    f << kReader;
  }
  const char* py = std::getenv("KORVANE_PYTHON");
  std::string out = Run(std::string(py != nullptr ? py : "python3") + " '" + script + "'", input);

  Result<std::vector<pb::ChangeEvent>> evs = eng_->ChangesAfter(0, 100);
  ASSERT_OK(evs);
  std::string want;
  // Builds the same lines the script prints from the engine's own answer. Comparing the whole text
  // also checks the order and that neither side has an extra event.
  for (const pb::ChangeEvent& ev : *evs) {
    std::string key = ev.ref().has_player() ? ev.ref().player() : ev.ref().id();
    want += std::to_string(ev.sequence()) + " " + platform::text::Hex(key) + " " +
            std::to_string(ev.version()) + "\n";
  }
  EXPECT_EQ(out, want);
  // Keeps the comparison from passing on two empty results.
  EXPECT_EQ(evs->size(), 7u);
}

// Each write goes into the hash as its length in decimal, a colon and its bytes. The lengths keep
// neighbours apart: ab and c give 2:ab1:c, while a and bc give 1:a2:bc. The transaction id is not
// hashed.
constexpr char kHasher[] = R"PY(
import hashlib, sys
sys.path.insert(0, sys.argv[1])
from korvane.v1 import data_pb2
req = data_pb2.TransactRequest()
req.ParseFromString(bytes.fromhex(sys.stdin.read().strip()))
h = hashlib.sha256()
for w in req.writes:
    enc = w.SerializeToString(deterministic=True)
    h.update(str(len(enc)).encode() + b":" + enc)
print(h.hexdigest())
)PY";

TEST_F(PeerTest, PythonHashesTransactionsAlike) {
  pb::TransactRequest req;
  req.set_transaction_id(std::string(16, 'p'));
  for (int w = 0; w < 3; w++) {
    pb::TransactionWrite* tw = req.add_writes();
    *tw->mutable_ref() = IDRef("h" + std::to_string(w));
    pb::Value m;
    auto* entries = m.mutable_map_value()->mutable_entries();
    // The keys are added out of order, and k10 sorts before k9 as text, so the hashes agree only
    // if both sides sort map keys alike, in the nested map too. Values come from the first
    // character: alpha in the second write is 100 + 97 = 197.
    for (const char* k : {"zeta", "alpha", "mid", "beta", "omega", "k10", "k9"}) {
      (*entries)[k] = Int(w * 100 + k[0]);
    }
    (*entries)["nested"].mutable_map_value()->mutable_entries()->insert({"y", Int(1)});
    (*(*entries)["nested"].mutable_map_value()->mutable_entries())["b"] = Int(2);
    *tw->add_operations() = Set("map", m);
    *tw->add_owner_operations() = Set("map", m);
    tw->set_epoch(7 + w);
    tw->set_expected_version(0);
  }
  ASSERT_OK(eng_->Transact(req));
  Result<std::optional<std::string>> v = db_->Get(keys::Transaction(req.transaction_id()));
  ASSERT_OK(v);
  ASSERT_TRUE(v->has_value());
  spb::StoredTransaction st;
  ASSERT_OK(storage::Decode(**v, st));

  const std::string src = std::getenv("KORVANE_SOURCE_DIR");
  const std::string gen = dir_.Join("py");
  // Generates the Python classes from the same schema into a directory of the test; the script
  // gets that directory as its argument and imports from there.
  std::string mk = "mkdir -p '" + gen + "' && " + std::string(KORVANE_PROTOC) + " -I '" + src +
                   "/proto' --python_out='" + gen + "' korvane/v1/data.proto";
  ASSERT_EQ(std::system(mk.c_str()), 0) << mk;
  std::string script = dir_.Join("hash.py");
  {
    std::ofstream f(script);
    f << kHasher;
  }
  const char* py = std::getenv("KORVANE_PYTHON");
  // The order of map entries in these bytes does not matter, because the script parses the request
  // and encodes each write again before hashing.
  std::string out =
      Run(std::string(py != nullptr ? py : "python3") + " '" + script + "' '" + gen + "'",
          platform::text::Hex(req.SerializeAsString()));
  // The newline is the one Python's print adds.
  EXPECT_EQ(out, platform::text::Hex(st.request_hash()) + "\n");
}

}  // namespace
}  // namespace korvane::engine
