// Merging the runs of one key partition: a heap of run readers, newest run first on equal keys,
// and passes that fold more than 32 run files into fewer.
#include <algorithm>
#include <functional>
#include <iterator>
#include <thread>

#include "internal/engine/bulk.h"
#include "platform/minlz/minlz.h"
#include "varnel/vfs/vfs.h"

namespace korvane::engine {

namespace errors = platform::errors;
using platform::Unexpected;

// A run's position in the list becomes its seq, so the list must go from oldest to newest: on
// equal keys the later run wins. The readers stay owned by all_, and heap_ holds plain pointers to
// them.
Result<std::unique_ptr<MergedRuns>> MergedRuns::Open(varnel::vfs::FS& fs, const RunList& runs) {
  std::unique_ptr<MergedRuns> m(new MergedRuns());
  m->all_.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    const ImportRun& run = runs[i];
    if (!run.IsFile()) {
      m->all_.push_back(std::make_unique<RunReader>(run.mem, static_cast<int>(i)));
      continue;
    }
    Result<std::unique_ptr<varnel::vfs::File>> f = fs.Open(run.path);
    if (!f) return Unexpected(f.error());
    m->all_.push_back(std::make_unique<RunReader>(std::move(*f), run.size, static_cast<int>(i)));
  }
  // One step puts a reader on its first record. A run with no records stays out of the heap,
  // because Next reads the key of whatever is in front, but Close still reaches it through all_.
  for (auto& r : m->all_) {
    Result<bool> ok = r->Advance();
    if (!ok) return Unexpected(ok.error());
    if (*ok) m->heap_.push_back(r.get());
  }
  // The standard heap keeps its greatest element in front, so the arguments of Before are swapped
  // to bring the smallest key there.
  std::make_heap(m->heap_.begin(), m->heap_.end(),
                 [](const RunReader* a, const RunReader* b) { return Before(*b, *a); });
  return m;
}

Result<std::unique_ptr<MergedRuns>> MergedRuns::Open(std::span<const std::string_view> mems) {
  std::unique_ptr<MergedRuns> m(new MergedRuns());
  m->all_.reserve(mems.size());
  for (size_t i = 0; i < mems.size(); i++) {
    m->all_.push_back(std::make_unique<RunReader>(mems[i], static_cast<int>(i)));
    Result<bool> ok = m->all_.back()->Advance();
    if (!ok) return Unexpected(ok.error());
    if (*ok) m->heap_.push_back(m->all_.back().get());
  }
  std::make_heap(m->heap_.begin(), m->heap_.end(),
                 [](const RunReader* a, const RunReader* b) { return Before(*b, *a); });
  return m;
}

MergedRuns::~MergedRuns() { Close(); }

void MergedRuns::Close() {
  for (auto& r : all_) r->Close();
  heap_.clear();
}

// Orders by key and then by higher seq: ("a", 3) comes before ("a", 1), which comes before ("b",
// 9).
bool MergedRuns::Before(const RunReader& a, const RunReader& b) {
  int c = a.key().compare(b.key());
  return c < 0 || (c == 0 && a.seq() > b.seq());
}

// Yields the newest record of the smallest key left, or false once the heap is empty. The returned
// views hold until the next call, which moves the readers again.
Result<bool> MergedRuns::Next(std::string_view* key, std::string_view* data) {
  if (heap_.empty()) return false;
  auto cmp = [](const RunReader* a, const RunReader* b) { return Before(*b, *a); };
  *key = heap_.front()->key();
  *data = heap_.front()->data();
  // Every older write of the key is skipped; the views stay valid because each reader moves at
  // most once here and keeps its previous record.
  while (!heap_.empty() && heap_.front()->key() == *key) {
    // The reader leaves the heap before it advances, since changing the key of an element still
    // inside would break the heap's order. It goes back in only if it has another record.
    RunReader* r = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    heap_.pop_back();
    Result<bool> ok = r->Advance();
    if (!ok) return Unexpected(ok.error());
    if (*ok) {
      heap_.push_back(r);
      std::push_heap(heap_.begin(), heap_.end(), cmp);
    }
  }
  return true;
}

namespace {

// A buffered writer over one file that remembers its first error and the bytes written.
class RunWriter {
 public:
  explicit RunWriter(std::unique_ptr<varnel::vfs::File> f) : f_(std::move(f)) {
    buf_.reserve(kRunBuffer);
  }
  // After an error the bytes are dropped, so callers may check err() after several appends. A
  // piece of kRunBuffer bytes or more skips the buffer; whatever was buffered has been flushed by
  // then, so the order in the file holds.
  void Append(std::string_view b) {
    if (err_) return;
    if (buf_.size() + b.size() > kRunBuffer) Flush();
    if (b.size() >= kRunBuffer) {
      Write(b);
    } else {
      buf_.append(b);
    }
    size_ += static_cast<int64_t>(b.size());
  }
  void Flush() {
    if (!buf_.empty()) Write(buf_);
    buf_.clear();
  }
  Error err() const { return err_; }
  int64_t size() const { return size_; }
  // Flushes and closes; the first error of the write and the close.
  Error Close() {
    // The flush can be the first write that fails, so err_ is looked at after it. The file is
    // closed even then, and a close error is attached to the write error instead of replacing it.
    Flush();
    Error c = f_->Close();
    if (err_) return c ? errors::WithSecondary(err_, c) : err_;
    return c;
  }

 private:
  void Write(std::string_view b) {
    if (err_) return;
    varnel::vfs::IOResult r = f_->Write(b);
    if (r.err) err_ = r.err;
  }

  std::unique_ptr<varnel::vfs::File> f_;
  std::string buf_;
  Error err_;
  int64_t size_ = 0;
};

// Big-endian lengths, two bytes for the key and four for the data: 300 and 5 give 01 2C 00 00 00
// 05. The key length fits because ImportEncoder refuses keys over 65535 bytes.
void PutHeader(std::string& out, size_t klen, size_t dlen) {
  out.push_back(static_cast<char>(klen >> 8));
  out.push_back(static_cast<char>(klen));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(dlen >> s));
}

}  // namespace

// Writes one packed record per distinct key, dropping the older writes that Next skips, and
// returns the file's length, which a reader of the file is given when it is opened.
Result<int64_t> MergeRunsInto(varnel::vfs::FS& fs, const RunList& runs, const std::string& path) {
  Result<std::unique_ptr<MergedRuns>> m = MergedRuns::Open(fs, runs);
  if (!m) return Unexpected(m.error());
  Result<std::unique_ptr<varnel::vfs::File>> f = fs.Create(path, kImportCategory);
  if (!f) return Unexpected(f.error());
  RunWriter w(std::move(*f));
  std::string block;
  std::string header;
  for (;;) {
    std::string_view key, data;
    Result<bool> ok = (*m)->Next(&key, &data);
    if (!ok || !*ok) {
      if (!ok) {
        (void)w.Close();
        return Unexpected(ok.error());
      }
      break;
    }
    // The block is sized for the worst case and keeps its storage from record to record; just the
    // first n bytes are written, and the header carries n, not the unpacked length.
    block.resize(platform::minlz::MaxEncodedLen(data.size()));
    Result<size_t> n = platform::minlz::Encode(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(block.data()), block.size()), data, 1);
    if (!n) {
      (void)w.Close();
      return Unexpected(n.error());
    }
    header.clear();
    PutHeader(header, key.size(), *n);
    w.Append(header);
    w.Append(key);
    w.Append(std::string_view(block.data(), *n));
    if (w.err()) {
      (void)w.Close();
      return Unexpected(w.err());
    }
  }
  // The last records may still sit in the buffer, so the size means something only after Close has
  // succeeded.
  if (Error err = w.Close(); err) return Unexpected(err);
  return w.size();
}

// Position in the list is age, so a pass merges neighbours and puts the result where they stood.
// With a fan-in of 32, 70 files become groups of 32, 32 and 6, hence three runs, and passes repeat
// until the files fit the fan-in.
Result<RunList> FewerRuns(varnel::vfs::FS& fs, const std::string& dir, int part, RunList runs) {
  // Groups merge kMergeTasks at a time: each holds a read buffer per input.
  constexpr size_t kMergeTasks = 2;
  for (int pass = 0;; pass++) {
    size_t files = 0;
    for (const ImportRun& r : runs) files += r.IsFile() ? 1 : 0;
    if (files <= kImportFanIn) return runs;
    struct Group {
      size_t d = 0, end = 0;
      std::string path;
      Result<int64_t> size = 0;
    };
    std::vector<Group> groups;
    for (size_t d = 0; d < runs.size();) {
      size_t end = d, in_group = 0;
      // Memory runs join a group without counting, even after its last file. The first run of a
      // group fits in any case, so the outer loop moves forward.
      while (end < runs.size()) {
        bool file = runs[end].IsFile();
        if (file && in_group == kImportFanIn) break;
        in_group += file ? 1 : 0;
        end++;
      }
      groups.push_back(Group{d, end, {}, 0});
      d = end;
    }
    auto merge = [&](Group& g) {
      // A lone run is carried over as it is; its size keeps the initial 0, which counts as success
      // below.
      if (g.end - g.d == 1) return;
      // Part, pass and first position make the name unique within dir: part 3, pass 0, position 32
      // gives p3-m0-00000032.
      g.path = fs.PathJoin({dir, errors::Format("p%d-m%d-%08zu", part, pass, g.d)});
      RunList in(std::make_move_iterator(runs.begin() + static_cast<std::ptrdiff_t>(g.d)),
                 std::make_move_iterator(runs.begin() + static_cast<std::ptrdiff_t>(g.end)));
      g.size = MergeRunsInto(fs, in, g.path);
      // Back in place, so that a failed pass leaves every run where its files are removed.
      std::move(in.begin(), in.end(), runs.begin() + static_cast<std::ptrdiff_t>(g.d));
    };
    for (size_t i = 0; i < groups.size(); i += kMergeTasks) {
      // The threads are joined when this vector goes out of scope at the end of the iteration, so
      // at most kMergeTasks groups are open at once and the results can be read below without a
      // lock. Groups cover separate ranges of runs.
      std::vector<std::jthread> tasks;
      for (size_t j = i + 1; j < std::min(groups.size(), i + kMergeTasks); j++) {
        tasks.emplace_back(merge, std::ref(groups[j]));
      }
      merge(groups[i]);
    }
    RunList next;
    // Every group is checked before an input is removed, so a failed pass deletes none of its
    // input files.
    for (Group& g : groups) {
      if (!g.size) return Unexpected(g.size.error());
    }
    for (Group& g : groups) {
      if (g.end - g.d == 1) {
        next.push_back(std::move(runs[g.d]));
        continue;
      }
      for (size_t r = g.d; r < g.end; r++) {
        if (runs[r].IsFile()) (void)fs.Remove(runs[r].path);
      }
      next.push_back(ImportRun{{}, g.path, *g.size});
    }
    runs = std::move(next);
  }
}

}  // namespace korvane::engine
