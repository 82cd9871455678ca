// Helpers shared by the table tests: tables held in memory, and a sorted model of their point
// keys to check iterators against.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/iterator.h"

namespace varnel::sstable::testutil {

// Keeps tables in memory for tests and turns an iterator's output into entries that can be
// compared. The readable serves a byte string, counts reads and closes, and can be told to fail on
// close; the writable appends to a state object owned by the caller. The scan helpers copy each
// key and value, so their results do not depend on the iterator's later position.
class MemReadable final : public objstorage::Readable {
 public:
  explicit MemReadable(std::string data) : data_(std::move(data)) {}
  platform::Error Close() override {
    closed_++;
    return close_error;
  }
  platform::Error ReadAt(base::Context*, std::span<char> p, int64_t offset) override {
    reads_++;
    // The sign is tested first because the cast would turn a negative offset into a huge one. With
    // 10 bytes stored, reading 4 at offset 6 passes and at offset 7 fails. Failed reads are
    // counted too.
    if (offset < 0 || static_cast<size_t>(offset) + p.size() > data_.size()) {
      return platform::errors::New("read past the end");
    }
    std::memcpy(p.data(), data_.data() + offset, p.size());
    return {};
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  std::unique_ptr<objstorage::ReadHandle> NewReadHandle(objstorage::ReadBeforeSize) override {
    // The message is copied into the handle, so a later change of the field affects only handles
    // opened after it.
    if (!handle_close_failure.empty()) {
      return std::make_unique<FailingCloseHandle>(this, handle_close_failure);
    }
    return std::make_unique<objstorage::NoopReadHandle>(this);
  }
  int Reads() const { return reads_; }
  int Closed() const { return closed_; }
  std::string& Data() { return data_; }
  platform::Error close_error;       // what Close returns
  std::string handle_close_failure;  // when set, each read handle's Close fails with it

 private:
  class FailingCloseHandle final : public objstorage::ReadHandle {
   public:
    FailingCloseHandle(Readable* r, std::string msg) : r_(r), msg_(std::move(msg)) {}
    platform::Error Close() override { return platform::errors::New(msg_); }
    platform::Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override {
      return r_->ReadAt(ctx, p, offset);
    }
    void RecordCacheHit(base::Context*, int64_t, int64_t) override {}
    void SetupForCompaction() override {}

   private:
    Readable* r_;
    std::string msg_;
  };

  std::string data_;
  int reads_ = 0;
  int closed_ = 0;
};

// A writable into memory; it can fail its n-th Write (1-based).
struct WritableState {
  std::string data;
  bool finished = false;
  bool aborted = false;
};
class MemWritable final : public objstorage::Writable {
 public:
  explicit MemWritable(WritableState* st, int fail_at = 0) : st_(st), fail_at_(fail_at) {}
  platform::Error Write(std::string_view p) override {
    // The count is raised before the comparison, so the default of 0 matches no write. With
    // fail_at 2 the first write is stored, the second stores nothing and the third is stored
    // again.
    if (++writes_ == fail_at_) return platform::errors::New("injected write error");
    st_->data.append(p);
    return {};
  }
  platform::Error Finish() override {
    st_->finished = true;
    return {};
  }
  void Abort() override { st_->aborted = true; }

 private:
  WritableState* st_;
  int fail_at_;
  int writes_ = 0;
};

// One point key as written.
struct Entry {
  std::string key;
  base::InternalKeyKind kind;
  std::string value;
  bool operator==(const Entry&) const = default;
};

// The entry at kv (its value read in place or fetched).
inline Entry Take(base::InternalKV* kv) {
  std::string buf;
  auto v = kv->Value(&buf);
  return Entry{std::string(kv->k.user_key), kv->Kind(),
               v ? std::string(v->value) : "<" + v.error().Message() + ">"};
}

// A null also ends the scan when the iterator fails, so the caller has to check it->Error() to
// know the result is complete.
inline std::vector<Entry> ScanForward(Iterator* it) {
  std::vector<Entry> out;
  for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) out.push_back(Take(kv));
  return out;
}
// Starts with Last, which TwoLevelIterator refuses with a panic when a table that is not virtual
// has an upper bound.
inline std::vector<Entry> ScanBackward(Iterator* it) {
  std::vector<Entry> out;
  for (base::InternalKV* kv = it->Last(); kv != nullptr; kv = it->Prev()) out.push_back(Take(kv));
  return out;
}

}  // namespace varnel::sstable::testutil
