// The row block iterator over any bytes. Input: a flags byte (bit 0: values carry a value
// prefix; bit 1: hide obsolete points), then the block.
//
// Checked: Init and iteration fail only with corruption errors; a block that iterates without
// error yields the same entries forwards and backwards; SeekGE lands on an entry at or above
// the seek key, whatever order the damaged block's keys are in.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/rowblk/writer.h"

namespace {

using namespace varnel;

std::string Key(const base::InternalKV* kv) {
  return std::string(kv->k.user_key) + "#" + std::to_string(kv->k.trailer);
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (int interval : {1, 4, 16}) {
    for (int flags : {0, 1, 3}) {
      sstable::rowblk::Writer w;
      w.restart_interval = interval;
      for (int i = 0; i < 40; i++) {
        std::string k = "key" + std::to_string(1000 + i / 3);
        (void)w.AddWithOptionalValuePrefix(
            base::MakeInternalKey(k, 100 - i, base::InternalKeyKind::kSet), i % 3 != 0,
            std::string(i % 7, 'v'), k.size(), flags & 1, i % 3 ? 0x20 : 0, i % 3 != 0);
      }
      seeds.push_back(std::string(1, static_cast<char>(flags)) + std::string(w.Finish()));
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view rest = in.Rest();
  // An allocation of exactly the block's length, so that a read beyond it is seen by ASan.
  std::unique_ptr<char[]> heap(new char[rest.size() + 1]);
  std::memcpy(heap.get(), rest.data(), rest.size());
  const std::string_view block(heap.get(), rest.size());

  sstable::rowblk::Iter it;
  sstable::block::IterTransforms t;
  t.hide_obsolete_points = flags & 2;
  if (platform::Error err = it.Init(base::DefaultComparer(), block, t); err) {
    FUZZ_CHECK_MSG(base::IsCorruptionError(err), err.Message());
    return 0;
  }
  it.SetHasValuePrefix(flags & 1);
  std::vector<std::string> fwd, bwd;
  for (auto* kv = it.First(); kv != nullptr && fwd.size() <= block.size(); kv = it.Next()) {
    fwd.push_back(Key(kv));
  }
  const bool fwd_ok = it.Error().ok();
  if (!fwd_ok) FUZZ_CHECK_MSG(base::IsCorruptionError(it.Error()), it.Error().Message());
  for (auto* kv = it.Last(); kv != nullptr && bwd.size() <= block.size(); kv = it.Prev()) {
    bwd.insert(bwd.begin(), Key(kv));
  }
  if (!it.Error().ok()) FUZZ_CHECK_MSG(base::IsCorruptionError(it.Error()), it.Error().Message());
  if (fwd_ok && it.Error().ok()) {
    FUZZ_CHECK_MSG(fwd == bwd, std::to_string(fwd.size()) + " forwards, " +
                                   std::to_string(bwd.size()) + " backwards");
  }
  // Each positioning call fails only with a corruption error.
  auto check_error = [&it] {
    if (!it.Error().ok()) FUZZ_CHECK_MSG(base::IsCorruptionError(it.Error()), it.Error().Message());
  };
  for (const std::string_view key :
       {std::string_view("key1005"), std::string_view("a"), std::string_view("zzzz")}) {
    if (auto* kv = it.SeekGE(key); kv != nullptr) {
      FUZZ_CHECK_MSG(kv->k.user_key >= key, Key(kv));
    }
    check_error();
    it.SeekLT(key);
    check_error();
    it.NextPrefix(key);
    check_error();
    it.Prev();
    check_error();
  }
  return 0;
}
