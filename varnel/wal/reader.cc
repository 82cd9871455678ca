/*
 * Replays one logical log as a single stream of batches from its ordered segments. NextRecord
 * opens the first segment on its first call, reads records until one holds a batch not yet
 * returned, and moves on through NextFile when a segment ends. The sequence number of the last
 * returned batch carries over between segments, which is how repeats are recognised. Callers
 * should stop at the first error, since it can leave no segment open.
 */
#include <cstring>

#include "platform/text/text.h"
#include "varnel/batchrepr/batchrepr.h"
#include "varnel/internal/base/error.h"
#include "varnel/record/record.h"
#include "varnel/wal/file_io.h"
#include "varnel/wal/wal.h"

namespace varnel::wal {

namespace errors = platform::errors;

namespace {

// Reads one logical log, segment after segment. Batches written again into a later segment
// after a failover switch are read once.
class VirtualWALReader final : public Reader {
 public:
  explicit VirtualWALReader(LogicalLog log) : log_(std::move(log)) {}
  ~VirtualWALReader() override {
    if (curr_file_ != nullptr) (void)curr_file_->Close();
  }

  Error NextRecord(std::string_view* rec, Offset* off) override {
    if (curr_index_ < 0) {
      if (Error err = NextFile(); err) {
        *off = off_;
        return err;
      }
    }
    for (;;) {
      // Taken before Next, so the reported offset is where this record's read began.
      off_.physical = curr_reader_->Offset();
      Error err;
      auto r = curr_reader_->Next();
      if (!r) {
        err = r.error();
        if (errors::Is(err, errors::EOF_())) {
          // The end of one segment is not the end of the log; NextFile gives EOF only once no
          // segment is left.
          if (err = NextFile(); err) {
            *off = off_;
            return err;
          }
          continue;
        }
      } else {
        record_buf_.clear();
        err = r->ReadAll(&record_buf_);
      }
      if (err) {
        // A damaged tail of a segment that is not the last: writing moved on to the next one.
        if (record::IsInvalidRecord(err) &&
            curr_index_ < static_cast<int>(log_.segments.size()) - 1) {
          if (err = NextFile(); err) {
            *off = off_;
            return err;
          }
          continue;
        }
        *off = off_;
        return err;
      }
      std::optional<batchrepr::Header> h = batchrepr::ReadHeader(record_buf_);
      if (!h) {
        *off = off_;
        return base::CorruptionErrorf(
            "varnel: corrupt log file logNum=%llu, logNameIndex=%s: invalid batch",
            static_cast<unsigned long long>(log_.num),
            IndexString(log_.segments[curr_index_].log_name_index).c_str());
      }
      // Empty batches, and batches written again into a later segment after a switch, are
      // skipped.
      if (h->count == 0 || h->seq_num <= last_seq_num_) continue;
      // If the first segment gave batches 10 and 11 and the second holds 11 and 13, only 13 is
      // returned from the second.
      last_seq_num_ = h->seq_num;
      *rec = record_buf_;
      *off = off_;
      return Error();
    }
  }

  // A second call finds no file and returns no error.
  Error Close() override {
    if (curr_file_ == nullptr) return Error();
    Error err = curr_file_->Close();
    curr_file_.reset();
    curr_reader_.reset();
    curr_input_.reset();
    return err;
  }

 private:
  Error NextFile() {
    if (curr_file_ != nullptr) {
      Error err = curr_file_->Close();
      curr_file_.reset();
      curr_reader_.reset();
      curr_input_.reset();
      if (err) return err;
    }
    curr_index_++;
    if (curr_index_ >= static_cast<int>(log_.segments.size())) return errors::EOF_();
    auto [fs, path] = log_.SegmentLocation(curr_index_);
    // Adds the last offset reached in the segment just left: after one that ended at 300, offsets
    // restart at 0 with 300 in previous_files_bytes.
    off_.previous_files_bytes += off_.physical;
    off_.physical_file = path;
    off_.physical = 0;
    auto f = fs->Open(path);
    if (!f) {
      return errors::Wrapf(f.error(), "opening WAL file segment %s",
                           platform::text::Quote(path).c_str());
    }
    curr_file_ = std::move(*f);
    curr_input_ = std::make_unique<FileInput>(curr_file_.get());
    curr_reader_ = std::make_unique<record::Reader>(
        curr_input_.get(), static_cast<uint32_t>(static_cast<uint64_t>(log_.num)));
    return Error();
  }

  LogicalLog log_;
  int curr_index_ = -1;
  // Declared in this order so that the reader goes first, then its input, then the file the input
  // points to.
  std::unique_ptr<vfs::File> curr_file_;
  std::unique_ptr<FileInput> curr_input_;
  std::unique_ptr<record::Reader> curr_reader_;
  Offset off_;
  base::SeqNum last_seq_num_ = 0;
  std::string record_buf_;
};

}  // namespace

std::unique_ptr<Reader> LogicalLog::OpenForRead() const {
  // The reader works on its own copy of the log, so it may outlive this object.
  return std::make_unique<VirtualWALReader>(*this);
}

}  // namespace varnel::wal
