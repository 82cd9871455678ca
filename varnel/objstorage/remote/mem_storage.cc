/*
 * Keeps objects in a sorted map from name to shared, immutable bytes, guarded by one mutex. A
 * writer gathers its data in a private buffer and puts it into the map in one step on Close, so a
 * writer dropped before that leaves no object. Opening an object shares its bytes with the reader,
 * which then reads without the lock. A small factory returns the same store whatever the locator.
 */
#include "varnel/objstorage/remote/mem_storage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace varnel::objstorage::remote {

namespace errors = platform::errors;

namespace {

using Bytes = std::shared_ptr<const std::string>;

Error ReadRange(const std::string& data, std::span<char> p, int64_t offset) {
  // The order of the tests matters: the sign is checked before the cast, and the offset against
  // the size before the subtraction, which could otherwise wrap. With 10 bytes of data, offset 8
  // and length 3 fail because 3 > 2, while offset 10 and length 0 succeed.
  if (offset < 0 || uint64_t(offset) > data.size() || p.size() > data.size() - uint64_t(offset)) {
    return errors::UnexpectedEOF();
  }
  // An empty span may carry a null pointer, which memcpy does not allow even for zero bytes.
  if (!p.empty()) std::memcpy(p.data(), data.data() + offset, p.size());
  return {};
}

class InMemReader final : public ObjectReader {
 public:
  explicit InMemReader(Bytes data) : data_(std::move(data)) {}
  Error Close() override {
    // Gives up this reader's share of the bytes; closing again is harmless and also succeeds.
    data_.reset();
    return {};
  }
  Error ReadAt(base::Context*, std::span<char> p, int64_t offset) override {
    if (!data_) return errors::Closed();
    return ReadRange(*data_, p, offset);
  }

 private:
  Bytes data_;
};

// Must be owned by a shared_ptr, since CreateObject hands each writer a share that keeps the store
// alive until the writer closes.
class InMem final : public Storage, public std::enable_shared_from_this<InMem> {
 public:
  Error Close() override { return {}; }

  Result<std::unique_ptr<ObjectWriter>> CreateObject(const std::string& name) override;

  Error Delete(const std::string& name) override {
    std::lock_guard l(mu_);
    if (objects_.erase(name) == 0) return NotExist(name);
    return {};
  }

  bool IsNotExistError(const Error& err) const override { return errors::IsNotExist(err); }

  Result<std::vector<std::string>> List(const std::string& prefix,
                                        const std::string& delimiter) override {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // Names with the prefix form one run in the sorted map, so the scan starts at the first
    // candidate and stops at the first name without it.
    for (auto it = objects_.lower_bound(prefix);
         it != objects_.end() && it->first.starts_with(prefix); ++it) {
      std::string rest = it->first.substr(prefix.size());
      // With a delimiter, names below the next delimiter collapse into one common prefix.
      if (size_t d = delimiter.empty() ? std::string::npos : rest.find(delimiter);
          d != std::string::npos) {
        rest.resize(d + delimiter.size());
        // Comparing with the last entry is enough, because names under one common prefix are
        // adjacent: "a/x" and "a/y" both give "a/", and the second is skipped.
        if (!out.empty() && out.back() == rest) continue;
      }
      out.push_back(std::move(rest));
    }
    return out;
  }

  Result<ReadObjectResult> ReadObject(base::Context*, const std::string& name) override {
    std::lock_guard l(mu_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return platform::Unexpected(NotExist(name));
    ReadObjectResult r;
    r.size = int64_t(it->second->size());
    r.reader = std::make_unique<InMemReader>(it->second);
    return r;
  }

  Result<int64_t> Size(const std::string& name) override {
    std::lock_guard l(mu_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return platform::Unexpected(NotExist(name));
    return int64_t(it->second->size());
  }

  void Put(const std::string& name, std::string data) {
    std::lock_guard l(mu_);
    // Replaces the pointer and leaves the old string alone, so readers already open on it are not
    // disturbed.
    objects_[name] = std::make_shared<const std::string>(std::move(data));
  }

 private:
  static Error NotExist(const std::string& name) {
    return errors::Wrapf(errors::NotExist(), "remote object %s", name.c_str());
  }

  std::mutex mu_;
  std::map<std::string, Bytes> objects_;
};

class InMemWriter final : public ObjectWriter {
 public:
  InMemWriter(std::shared_ptr<InMem> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}
  Error Write(std::string_view p) override {
    if (!store_) return errors::Closed();
    buf_.append(p);
    return {};
  }
  Error Close() override {
    if (!store_) return errors::Closed();
    // The lock is taken inside Put, so writing needs none. Dropping the store afterwards marks the
    // writer closed, and a second Close cannot put the emptied buffer over the object.
    store_->Put(name_, std::move(buf_));
    store_.reset();
    return {};
  }

 private:
  std::shared_ptr<InMem> store_;
  std::string name_;
  std::string buf_;
};

Result<std::unique_ptr<ObjectWriter>> InMem::CreateObject(const std::string& name) {
  // Defined after InMemWriter because it needs the complete class.
  return std::unique_ptr<ObjectWriter>(new InMemWriter(shared_from_this(), name));
}

class SingleFactory final : public StorageFactory {
 public:
  explicit SingleFactory(std::shared_ptr<Storage> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<Storage>> CreateStorage(const Locator&) override { return s_; }

 private:
  std::shared_ptr<Storage> s_;
};

}  // namespace

std::shared_ptr<Storage> NewInMem() { return std::make_shared<InMem>(); }

std::shared_ptr<StorageFactory> NewSingleStorageFactory(std::shared_ptr<Storage> storage) {
  return std::make_shared<SingleFactory>(std::move(storage));
}

}  // namespace varnel::objstorage::remote
