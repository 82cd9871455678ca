// What the store's model tests share: a store on an in-memory file system with the snapshots
// the test holds, the readers of the store, its snapshots and indexed batches, and the checks of
// a reader against the points a model says are visible (Get of every key, and the iterator
// conformance harness).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testutil/iter_conformance.h"
#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/snapshot.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::modeltest {

using Points = std::map<std::string, std::string>;

// The user iterator as the conformance harness drives it: one entry per visible key.
class UserIterUnderTest final : public platform::testutil::IterUnderTest {
 public:
  // With set_options, new bounds come in turn through SetBounds, SetOptions keeping the
  // stacks, and SetOptions rebuilding them (a skip_point that skips nothing forces that).
  explicit UserIterUnderTest(Iterator* it, bool set_options = false)
      : it_(it), set_options_(set_options) {}
  platform::testutil::IterPos First() override { return At(it_->First()); }
  platform::testutil::IterPos Last() override { return At(it_->Last()); }
  platform::testutil::IterPos Next() override { return At(it_->Next()); }
  platform::testutil::IterPos Prev() override { return At(it_->Prev()); }
  platform::testutil::IterPos SeekGE(std::string_view t, bool) override {
    return At(it_->SeekGE(t));
  }
  platform::testutil::IterPos SeekLT(std::string_view t) override { return At(it_->SeekLT(t)); }
  platform::testutil::IterPos SeekPrefixGE(std::string_view, std::string_view t, bool) override {
    return At(it_->SeekPrefixGE(t));
  }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    const int way = set_options_ ? calls_++ % 3 : 0;
    if (way == 0) {
      it_->SetBounds(lower, upper);
      return;
    }
    IterOptions o;
    o.lower_bound = lower;
    o.upper_bound = upper;
    if (way == 2) o.skip_point = [](std::string_view) { return false; };
    EXPECT_OK(it_->SetOptions(o));
  }
  Error Err() override { return it_->Error(); }

 private:
  platform::testutil::IterPos At(bool ok) {
    if (!ok) return std::nullopt;
    return platform::testutil::IterEntry{std::string(it_->Key()), "", std::string(it_->Value())};
  }
  Iterator* it_;
  bool set_options_;
  int calls_ = 0;
};

// Something to read through: the store, a snapshot or an indexed batch.
struct Reader {
  std::function<Result<std::unique_ptr<Iterator>>(const IterOptions*)> new_iter;
  std::function<Result<std::string_view>(std::string_view, std::unique_ptr<Iterator>*)> get;

  template <typename R>
  static Reader Of(R* r) {
    return {[r](const IterOptions* o) { return r->NewIter(o); },
            [r](std::string_view k, std::unique_ptr<Iterator>* c) { return r->Get(k, c); }};
  }
};

// Get of each of keys: the value want holds, or not found.
inline void CheckGets(const Reader& r, const std::vector<std::string>& keys, const Points& want) {
  for (const std::string& k : keys) {
    std::unique_ptr<Iterator> closer;
    Result<std::string_view> got = r.get(k, &closer);
    auto w = want.find(k);
    if (w == want.end()) {
      EXPECT_FALSE(got.has_value()) << "Get(" << k << ") = " << *got;
      if (!got) {
        EXPECT_TRUE(platform::errors::Is(got.error(), ErrNotFound()))
            << k << ": " << got.error().Message();
      }
      continue;
    }
    ASSERT_OK(got) << "Get(" << k << ")";
    EXPECT_EQ(*got, w->second) << "Get(" << k << ")";
    EXPECT_OK(closer->Close());
  }
}

// The harness's random operations on it against want; see UserIterUnderTest for set_options.
inline bool Conforms(Iterator* it, const Points& want,
                     const platform::testutil::IterConformanceOptions& o,
                     bool set_options = false) {
  std::vector<platform::testutil::IterEntry> model;
  for (const auto& [k, v] : want) model.push_back({k, "", v});
  UserIterUnderTest adapter(it, set_options);
  return platform::testutil::CheckIterator(adapter, model, o);
}

// A snapshot the test holds, with the count of the model's writes it saw.
template <typename S>
struct SnapAt {
  std::unique_ptr<S> snap;
  size_t at = 0;
};

// The store of a model test and what the test holds of it; the test opens db_.
class ModelStore {
 public:
  explicit ModelStore(uint32_t seed) : rng_(seed) {}
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;
  ~ModelStore() {
    CloseSnapshots();
    if (db_ != nullptr) {
      EXPECT_OK(db_->Close());
    }
  }

  std::string Log() const { return log_; }

 protected:
  DBImpl* Impl() { return static_cast<DBImpl*>(db_); }
  void CloseSnapshots() {
    for (auto& s : snaps_) EXPECT_OK(s.snap->Close());
    for (auto& s : efos_) EXPECT_OK(s.snap->Close());
    snaps_.clear();
    efos_.clear();
  }

  std::shared_ptr<vfs::vfstest::MemFS> fs_ = vfs::vfstest::MemFS::New();
  std::mt19937 rng_;
  DB* db_ = nullptr;
  WriteOptions no_sync_ = [] {
    WriteOptions w;
    w.sync = false;
    return w;
  }();
  std::vector<SnapAt<Snapshot>> snaps_;
  std::vector<SnapAt<EventuallyFileOnlySnapshot>> efos_;
  std::string log_;
};

}  // namespace varnel::modeltest
