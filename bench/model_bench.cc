// Figures for the value-model hot paths: interning, value checks, operations, the JSON form
// and the item reader. Prints nanoseconds per call; run by hand.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/bench_util.h"
#include "internal/intern/intern.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/nbt/nbt.h"
#include "internal/record/condition.h"
#include "internal/record/operation.h"
#include "internal/record/value.h"

namespace {

using bench::Run;
using bench::sink;

using namespace korvane;

// Writes one item compound byte by byte, big-endian as in Java NBT: a type byte, a two-byte name
// length, the name, then the payload. Literals holding zero bytes are given a length, since a
// plain C string would stop at the first zero.
std::string ItemNbt() {
  std::string s("\x0a\x00\x00", 3);
  auto member = [&](char type, std::string_view name) {
    s.push_back(type);
    s.push_back(0);
    // The high length byte above is fixed at zero, so a name must stay under 256 bytes.
    s.push_back(static_cast<char>(name.size()));
    s.append(name);
  };
  member(8, "id");
  // 0x17 is 23, the length of the id text, and has to change with it.
  s.append(std::string("\x00\x17", 2) + "minecraft:diamond_sword");
  member(3, "count");
  s.append(std::string("\x00\x00\x00\x01", 4));
  member(10, "components");
  member(3, "minecraft:damage");
  s.append(std::string("\x00\x00\x00\x05", 4));
  // The first zero byte closes the components compound, the second closes the root.
  s.push_back(0);
  s.push_back(0);
  return s;
}

// The game server's usual form of item data: the NBT gzip-compressed.
std::string Gzip(const std::string& in) {
  // Adding 16 to MAX_WBITS selects a gzip header and trailer. deflateBound covers the worst case,
  // so a single deflate call with Z_FINISH completes the stream without a loop.
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

int main() {
  // Interned once before timing, so the loop measures finding the name and not its first
  // insertion.
  intern::String("coins");
  std::string coins = "coins";
  Run("intern::String (hit)", [&] { return intern::String(coins)->size(); });
  Run("intern::Bytes (hit)", [&] {
    return intern::Bytes({reinterpret_cast<const uint8_t*>(coins.data()), coins.size()})->size();
  });

  v1::Value map;
  auto& entries = *map.mutable_map_value()->mutable_entries();
  for (int i = 0; i < 8; ++i) entries["k" + std::to_string(i)].set_long_value(i);
  entries["name"].set_string_value("Steve");
  Run("record::ValidateValue (map of 9)", [&] { return record::ValidateValue(map) ? 1 : 0; });

  record::Operations ops;
  // Five increments over three fields: f0 and f1 are hit twice, f2 once.
  for (int i = 0; i < 5; ++i) {
    auto* op = ops.Add();
    op->set_field("f" + std::to_string(i % 3));
    op->mutable_increment()->set_long_value(1);
  }
  record::FieldMap base;
  for (int i = 0; i < 3; ++i) base["f" + std::to_string(i)].set_long_value(10);
  Run("record::ValidateOperations (5)", [&] { return record::ValidateOperations(ops) ? 1 : 0; });
  Run("record::Apply (5 increments)", [&] {
    // Apply changes the map in place, so each call starts from a fresh copy; the copy is part of
    // the figure.
    record::FieldMap f = base;
    return record::Apply(&f, ops)->size();
  });

  v1::Condition cond;
  cond.set_field("coins");
  cond.set_comparison(v1::COMPARISON_GREATER);
  // This is 2^53, and the long below is 2^53 + 1, which no double can hold. Converting the long to
  // double would make the two equal, so the case exercises an exact comparison.
  cond.mutable_value()->set_double_value(9007199254740992.0);
  v1::Value cur;
  cur.set_long_value(9007199254740993);
  Run("record::Holds (long > double)", [&] { return record::Holds(cond, &cur) ? 1 : 0; });

  const std::string body =
      R"({"coins": 12345, "name": "Steve", "home": {"world": "w", "x": 1.5, "y": 64, "z": -3},
          "stats": {"kills": 10, "deaths": 2, "ratio": 5.0}, "tags": ["a", "b", "c"]})";
  Run("jsonvalue::Parse (small body)", [&] { return jsonvalue::Parse(body)->object().size(); });
  // Parsed once outside the loop, which keeps parsing out of the decode figure.
  auto tree = jsonvalue::Parse(body);
  Run("jsonvalue::Decode (map, inferred)", [&] {
    return jsonvalue::Decode(*tree, v1::FIELD_TYPE_UNSPECIFIED)->map_value().entries_size();
  });

  std::string nbt = ItemNbt();
  Run("nbt::Decode (small item)", [&] { return nbt::Decode(nbt)->as_object().size(); });
  std::string gz = Gzip(nbt);
  Run("nbt::Decode (small gzip item)", [&] { return nbt::Decode(gz)->as_object().size(); });
  v1::Value item;
  item.mutable_item_value()->set_data(nbt);
  item.mutable_item_value()->set_data_version(3700);
  Run("jsonvalue::Encode (item)", [&] { return jsonvalue::Encode(item).as_object().size(); });
  return 0;
}
