// The LevelDB library's file interfaces over strings in memory, for the tests and benchmarks
// that exchange tables with it.
#pragma once

#include <leveldb/env.h>

#include <algorithm>
#include <string>

namespace varnel::sstable::testutil {

// Writes go straight into the caller's string, after whatever it already holds, so nothing is
// buffered and the string must outlive the sink.
class StringSink final : public leveldb::WritableFile {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  leveldb::Status Append(const leveldb::Slice& d) override {
    out_->append(d.data(), d.size());
    return {};
  }
  leveldb::Status Close() override { return {}; }
  leveldb::Status Flush() override { return {}; }
  leveldb::Status Sync() override { return {}; }

 private:
  std::string* out_;
};

class StringSource final : public leveldb::RandomAccessFile {
 public:
  explicit StringSource(const std::string& data) : data_(data) {}
  // The result views the string itself and the scratch buffer stays unused. With 10 bytes of data,
  // offset 8 and n 5 give 2 bytes, offset 10 gives an empty slice and offset 11 an error.
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char*) const override {
    if (offset > data_.size()) return leveldb::Status::IOError("read past the end");
    *result = leveldb::Slice(data_.data() + offset, std::min(n, data_.size() - offset));
    return leveldb::Status::OK();
  }

 private:
  const std::string& data_;
};

}  // namespace varnel::sstable::testutil
