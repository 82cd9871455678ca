/*
 * An in-memory tree of nodes that models a disk and can be told to fail, stall or crash. Each node
 * keeps its present state beside the state its last sync made durable and the changes since, and
 * Crash builds a new file system from the latter two. Calls with an Op take the one mutex, pass
 * through State::Check, where the hook, the counters and the injected rules act, and then work on
 * the tree. Handles and locks share the state and the node, so they keep working after the name,
 * or the MemFS itself, is gone.
 */
#include "varnel/vfs/vfstest/mem_fs.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

namespace varnel::vfs::vfstest {

namespace errors = platform::errors;

namespace {

constexpr uint32_t kFileMode = S_IFREG | 0600;
constexpr uint32_t kDirMode = S_IFDIR | 0700;

// A file or directory, guarded by the mutex of the State whose tree it is in. It lives while an
// entry, a durable entry, a pending operation or an open handle points to it, so a removed file
// can still be read through its handle and can still come back in a crash.
struct Node {
  explicit Node(bool dir) : is_dir(dir), mtime(std::chrono::system_clock::now()) {}

  const bool is_dir;
  std::chrono::system_clock::time_point mtime;

  // Files: what reads see, what a crash keeps for sure, and the writes in between.
  struct Write {
    int64_t offset;
    std::string bytes;
  };
  std::string data;
  std::string durable;
  std::vector<Write> pending;
  bool locked = false;

  // Directories: the entries now and the durable ones, and the operations in between (each a
  // set of names bound to a node, or unbound by nullptr, kept or undone whole).
  using Entries = std::map<std::string, std::shared_ptr<Node>>;
  using Binding = std::pair<std::string, std::shared_ptr<Node>>;
  Entries entries;
  Entries durable_entries;
  std::vector<std::vector<Binding>> pending_ops;

  // Applies one operation to the present entries and logs it as a unit, leaving durable_entries
  // alone. A rename from a to b in one directory is {a: nullptr, b: node}; split over two calls, a
  // crash could keep one half without the other.
  void Bind(std::vector<Binding> op) {
    for (const auto& [name, node] : op) {
      if (node == nullptr) {
        entries.erase(name);
      } else {
        entries[name] = node;
      }
    }
    pending_ops.push_back(std::move(op));
    mtime = std::chrono::system_clock::now();
  }
  // Makes the names durable but not what they lead to: a file whose directory was synced and whose
  // data was not comes back from a crash with its name and perhaps no bytes.
  void SyncEntries() {
    durable_entries = entries;
    pending_ops.clear();
  }
  void SyncData() {
    durable = data;
    pending.clear();
  }
};

// Overwrites in place and grows the string when needed, with zeros in a gap: "ab" at offset 4 of a
// 2-byte string gives 6 bytes, of which bytes 2 and 3 are zero. Bytes past the written range stay.
void WriteInto(std::string* s, int64_t offset, std::string_view bytes) {
  size_t end = static_cast<size_t>(offset) + bytes.size();
  if (s->size() < end) s->resize(end, '\0');
  std::memcpy(s->data() + offset, bytes.data(), bytes.size());
}

// The errno-style word each kind of call reports in its errors, as the POSIX file system does.
const char* ErrnoOp(Op op) {
  switch (op) {
    case Op::kCreate:
    case Op::kOpen:
      return "open";
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kSync:
    case Op::kDirSync:
      return "fsync";
    case Op::kSyncData:
      return "fdatasync";
    case Op::kSyncTo:
      return "sync_file_range";
    case Op::kPreallocate:
      return "fallocate";
    case Op::kClose:
      return "close";
    case Op::kRename:
      return "rename";
    case Op::kRemove:
      return "remove";
    case Op::kLink:
      return "link";
    case Op::kLock:
      return "lock";
    case Op::kMkdir:
      return "mkdir";
  }
  return "?";
}

// The form in which the hook, the counters and the rules see a path, so a rule's pattern has to be
// written to match it. Lookup errors quote the caller's spelling instead.
std::string Clean(std::string_view path) { return Default()->PathJoin({path}); }

// Splits at slashes and drops empty and "." pieces: "/a//b/./c" gives a, b, c, the same as
// "a/b/c", so absolute and relative paths name the same nodes. "/" and "." give an empty list,
// which Find takes as the root and FindParent refuses.
std::vector<std::string> Components(const std::string& cleaned) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    if (j > i && cleaned.compare(i, j - i, ".") != 0) out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool Matches(const std::string& pattern, const std::string& path) {
  return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// An injected rule and its progress: seen counts the matching calls, hits those it acted on,
// stalled the calls waiting in it right now. Held by shared_ptr because a stalled call still uses
// it after Clear has taken it out of the map.
struct RuleState {
  Rule rule;
  int seen = 0;
  int hits = 0;
  int stalled = 0;
  bool cleared = false;
};

}  // namespace

struct MemFS::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::shared_ptr<Node> root = std::make_shared<Node>(true);
  std::map<RuleID, std::shared_ptr<RuleState>> rules;
  RuleID next_rule = 1;
  // Keyed by the call's path, or by "old\nnew" for the calls that take two.
  std::map<std::pair<Op, std::string>, int64_t> calls;
  uintptr_t next_fd = 1000;
  MemFS::CallHook hook;
  std::optional<DiskUsage> usage;

  // Counts the call and applies the rules that hit it: stalls wait here (the mutex released),
  // failures come back. *short_write, when given, is set instead of failing for kShortWrite.
  Error Check(std::unique_lock<std::mutex>& l, Op op, const std::string& path,
              const std::string& path2 = {}, bool* short_write = nullptr) {
    // The hook runs without the mutex, so it may call back into this file system.
    if (hook) {
      MemFS::CallHook h = hook;  // a copy: the hook may replace itself
      l.unlock();
      h(op, path);
      l.lock();
    }
    calls[{op, path2.empty() ? path : path + "\n" + path2}]++;
    // Hits are collected first and acted on afterwards, since a stall releases the mutex and Clear
    // may then change the map. A failure collected here still strikes if its rule is cleared
    // during the wait.
    std::vector<std::shared_ptr<RuleState>> hit;
    for (auto& [id, rs] : rules) {
      if (rs->rule.op != op) continue;
      if (!Matches(rs->rule.path, path) && (path2.empty() || !Matches(rs->rule.path, path2))) {
        continue;
      }
      rs->seen++;
      // With nth 2 this picks the second matching call alone, or with persistent the second, the
      // third and all later ones.
      if (rs->seen == rs->rule.nth || (rs->rule.persistent && rs->seen > rs->rule.nth)) {
        rs->hits++;
        hit.push_back(rs);
      }
    }
    for (auto& rs : hit) {
      if (rs->rule.effect != Effect::kStall) continue;
      rs->stalled++;
      cv.notify_all();
      auto released = [&] { return rs->cleared; };
      if (rs->rule.stall_for.count() > 0) {
        cv.wait_for(l, rs->rule.stall_for, released);
      } else {
        cv.wait(l, released);
      }
      rs->stalled--;
    }
    std::string where = path2.empty() ? path : path + " " + path2;
    // Rules go in the order of their ids and the first failure wins, though the later rules have
    // already counted their hit.
    for (auto& rs : hit) {
      switch (rs->rule.effect) {
        case Effect::kStall:
          break;
        case Effect::kEIO:
          return errors::FromErrno(EIO, ErrnoOp(op), where);
        case Effect::kENOSPC:
          return errors::FromErrno(ENOSPC, ErrnoOp(op), where);
        case Effect::kShortWrite:
          if (short_write == nullptr) return errors::FromErrno(ENOSPC, ErrnoOp(op), where);
          *short_write = true;
          break;
      }
    }
    return {};
  }

  struct Lookup {
    std::shared_ptr<Node> node;  // nullptr: absent
    int err = 0;                 // when a parent is missing or not a directory
  };
  Lookup Find(const std::string& cleaned) const {
    std::shared_ptr<Node> n = root;
    for (const std::string& c : Components(cleaned)) {
      if (!n->is_dir) return {nullptr, ENOTDIR};
      auto it = n->entries.find(c);
      if (it == n->entries.end()) return {nullptr, ENOENT};
      n = it->second;
    }
    return {n, 0};
  }
  struct ParentLookup {
    std::shared_ptr<Node> dir;  // nullptr: err says why
    std::string base;
    int err = 0;
  };
  // Finds the directory that holds the last component, without asking whether that component
  // exists: "db/old/7.blob" gives the node of db/old and the base 7.blob. The root has no parent
  // and gives EINVAL, which RemoveAll relies on to recognise it.
  ParentLookup FindParent(const std::string& cleaned) const {
    std::vector<std::string> cs = Components(cleaned);
    if (cs.empty()) return {nullptr, "", EINVAL};
    std::shared_ptr<Node> n = root;
    for (size_t i = 0; i + 1 < cs.size(); i++) {
      auto it = n->entries.find(cs[i]);
      if (it == n->entries.end()) return {nullptr, "", ENOENT};
      n = it->second;
      if (!n->is_dir) return {nullptr, "", ENOTDIR};
    }
    return {n, cs.back(), 0};
  }
};

namespace {

using State = MemFS::State;

// An open file or directory.
class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<State> s, std::shared_ptr<Node> node, std::string path, bool writable,
          uintptr_t fd)
      : s_(std::move(s)),
        node_(std::move(node)),
        path_(std::move(path)),
        writable_(writable),
        fd_(fd) {}

  Error Close() override {
    std::unique_lock l(s_->mu);
    if (closed_) return errors::FromErrno(EBADF, "close", path_);
    closed_ = true;  // even when the close fails, the handle is gone
    return s_->Check(l, Op::kClose, path_);
  }

  uintptr_t Fd() override { return fd_; }

  Error Preallocate(int64_t, int64_t) override {
    std::unique_lock l(s_->mu);
    if (closed_) return errors::FromErrno(EBADF, "fallocate", path_);
    return s_->Check(l, Op::kPreallocate, path_);
  }
  Error Prefetch(int64_t, int64_t) override {
    std::lock_guard l(s_->mu);
    if (closed_) return errors::FromErrno(EBADF, "fadvise", path_);
    return {};
  }

  IOResult Read(std::span<char> buf) override {
    std::unique_lock l(s_->mu);
    IOResult r = ReadLocked(l, buf, pos_);
    pos_ += static_cast<int64_t>(r.n);
    // End of file is reported alone: from 5 bytes into a buffer of 8, Read gives 5 without an
    // error and then 0 with EOF, while ReadAt gives the 5 and EOF together.
    if (r.n > 0 && errors::Is(r.err, errors::EOF_())) r.err = {};
    return r;
  }

  IOResult ReadAt(std::span<char> buf, int64_t offset) override {
    std::unique_lock l(s_->mu);
    return ReadLocked(l, buf, offset);
  }

  Result<FileInfo> Stat() override {
    std::unique_lock l(s_->mu);
    if (closed_) return platform::Unexpected(errors::FromErrno(EBADF, "stat", path_));
    return Info(*node_, Default()->PathBase(path_));
  }

  Error Sync() override { return SyncAs(Op::kSync); }
  Error SyncData() override { return SyncAs(Op::kSyncData); }

  Result<bool> SyncTo(int64_t) override {
    if (node_->is_dir) {
      if (Error err = SyncAs(Op::kDirSync); err) return platform::Unexpected(err);
      return true;
    }
    std::unique_lock l(s_->mu);
    if (closed_) return platform::Unexpected(errors::FromErrno(EBADF, "sync_file_range", path_));
    // Write-back of a range is no durability promise: nothing changes.
    if (Error err = s_->Check(l, Op::kSyncTo, path_); err) return platform::Unexpected(err);
    return false;
  }

  IOResult Write(std::string_view data) override {
    std::unique_lock l(s_->mu);
    IOResult r = WriteLocked(l, data, pos_);
    pos_ += static_cast<int64_t>(r.n);
    return r;
  }

  IOResult WriteAt(std::string_view data, int64_t offset) override {
    std::unique_lock l(s_->mu);
    return WriteLocked(l, data, offset);
  }

  static FileInfo Info(const Node& n, std::string base) {
    return FileInfo(std::move(base), n.is_dir ? 0 : static_cast<int64_t>(n.data.size()),
                    n.is_dir ? kDirMode : kFileMode, n.mtime, DeviceID{});
  }

 private:
  Error SyncAs(Op op) {
    // A directory's sync is counted as kDirSync whichever method was called, so a rule on kSync
    // does not catch it.
    if (node_->is_dir) op = Op::kDirSync;
    std::unique_lock l(s_->mu);
    if (closed_) return errors::FromErrno(EBADF, ErrnoOp(op), path_);
    // A failed sync leaves the pending changes in place, so a later one that succeeds still makes
    // them all durable.
    if (Error err = s_->Check(l, op, path_); err) return err;
    if (node_->is_dir) {
      node_->SyncEntries();
    } else {
      node_->SyncData();
    }
    return {};
  }

  IOResult ReadLocked(std::unique_lock<std::mutex>& l, std::span<char> buf, int64_t offset) {
    if (closed_) return {0, errors::FromErrno(EBADF, "read", path_)};
    if (node_->is_dir) return {0, errors::FromErrno(EISDIR, "read", path_)};
    if (Error err = s_->Check(l, Op::kRead, path_); err) return {0, err};
    const std::string& d = node_->data;
    if (offset >= static_cast<int64_t>(d.size())) return {0, errors::EOF_()};
    size_t n = std::min(buf.size(), d.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), d.data() + offset, n);
    return {n, n < buf.size() ? errors::EOF_() : Error()};
  }

  IOResult WriteLocked(std::unique_lock<std::mutex>& l, std::string_view data, int64_t offset) {
    if (closed_ || !writable_) return {0, errors::FromErrno(EBADF, "write", path_)};
    if (node_->is_dir) return {0, errors::FromErrno(EISDIR, "write", path_)};
    bool short_write = false;
    if (Error err = s_->Check(l, Op::kWrite, path_, {}, &short_write); err) return {0, err};
    // Half of the bytes land, in both data and pending, and the rest are reported missing: a write
    // of 10 returns 5 with ENOSPC, and Write moves its position by 5.
    if (short_write) data = data.substr(0, data.size() / 2);
    WriteInto(&node_->data, offset, data);
    node_->pending.push_back({offset, std::string(data)});
    node_->mtime = std::chrono::system_clock::now();
    if (short_write) return {data.size(), errors::FromErrno(ENOSPC, "write", path_)};
    return {data.size(), {}};
  }

  std::shared_ptr<State> s_;
  // The node is fixed at open while path_ is the name at that time, so after a rename the handle
  // still reaches the file, but its calls are counted and matched under the old path.
  std::shared_ptr<Node> node_;
  const std::string path_;
  const bool writable_;
  const uintptr_t fd_;
  bool closed_ = false;  // guarded by s_->mu, as is pos_
  int64_t pos_ = 0;
};

class MemLock final : public Closer {
 public:
  MemLock(std::shared_ptr<State> s, std::shared_ptr<Node> node)
      : s_(std::move(s)), node_(std::move(node)) {}
  ~MemLock() override { (void)Close(); }
  Error Close() override {
    std::lock_guard l(s_->mu);
    // held_ makes a second Close, such as the destructor's, do nothing: without it, closing again
    // would release a lock that another holder has since taken on the node.
    if (held_) node_->locked = false;
    held_ = false;
    return {};
  }

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<Node> node_;
  bool held_ = true;
};

// Resolves the writes since the last sync of a file as a crash would.
std::string CrashedData(const Node& n, CrashOptions::Writes mode, std::mt19937_64& rng) {
  std::string out = n.durable;
  for (const Node::Write& w : n.pending) {
    std::string_view bytes = w.bytes;
    switch (mode) {
      case CrashOptions::Writes::kKeepAll:
        break;
      case CrashOptions::Writes::kDropAll:
        bytes = {};
        break;
      case CrashOptions::Writes::kRandom:
        switch (rng() % 3) {
          case 0:  // kept
            break;
          case 1:  // cut short
            // Keeps 1 to size - 1 bytes, for a write of 10 between 1 and 9. A single byte has no
            // shorter form and is dropped, which also avoids a modulo by zero.
            bytes = bytes.substr(0, bytes.size() < 2 ? 0 : 1 + rng() % (bytes.size() - 1));
            break;
          default:  // dropped
            bytes = {};
        }
        break;
    }
    // A dropped write does not grow the file, but a later kept one can leave zeros in its place:
    // with "ab" synced, "cd" at 2 dropped and "ef" at 4 kept, the result is "ab", two zeros, "ef".
    if (!bytes.empty()) WriteInto(&out, w.offset, bytes);
  }
  return out;
}

std::shared_ptr<Node> CrashedCopy(const std::shared_ptr<Node>& n, const CrashOptions& opts,
                                  std::mt19937_64& rng,
                                  std::unordered_map<const Node*, std::shared_ptr<Node>>& done) {
  if (auto it = done.find(n.get()); it != done.end()) return it->second;  // hard links
  auto c = std::make_shared<Node>(n->is_dir);
  c->mtime = n->mtime;
  // Entered before the children are visited, so a node met again further down resolves to this
  // copy and the recursion ends. Names linked to one file stay linked, and its writes are resolved
  // once.
  done[n.get()] = c;
  if (!n->is_dir) {
    c->data = CrashedData(*n, opts.writes, rng);
    c->durable = c->data;
    return c;
  }
  Node::Entries entries = n->durable_entries;
  // Without this option all directory operations since the last sync are lost. With it each is
  // kept or lost by a coin toss, in order, so a later one can survive an earlier one: a file
  // created and then renamed may appear under its new name although the creation was lost.
  if (opts.reorder_entries) {
    for (const auto& op : n->pending_ops) {
      if (rng() % 2 == 0) continue;
      for (const auto& [name, node] : op) {
        if (node == nullptr) {
          entries.erase(name);
        } else {
          entries[name] = node;
        }
      }
    }
  }
  for (const auto& [name, child] : entries) {
    c->entries[name] = CrashedCopy(child, opts, rng, done);
  }
  c->durable_entries = c->entries;
  return c;
}

void SyncTree(Node& n) {
  if (!n.is_dir) {
    n.SyncData();
    return;
  }
  n.SyncEntries();
  for (auto& [name, child] : n.entries) SyncTree(*child);
}

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kCreate:
      return "create";
    case Op::kOpen:
      return "open";
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kSync:
      return "sync";
    case Op::kSyncData:
      return "sync-data";
    case Op::kSyncTo:
      return "sync-to";
    case Op::kPreallocate:
      return "preallocate";
    case Op::kDirSync:
      return "dir-sync";
    case Op::kClose:
      return "close";
    case Op::kRename:
      return "rename";
    case Op::kRemove:
      return "remove";
    case Op::kLink:
      return "link";
    case Op::kLock:
      return "lock";
    case Op::kMkdir:
      return "mkdir";
  }
  return "?";
}

std::shared_ptr<MemFS> MemFS::New() {
  return std::shared_ptr<MemFS>(new MemFS(std::make_shared<State>()));
}

MemFS::MemFS(std::shared_ptr<State> state) : s_(std::move(state)) {}

MemFS::~MemFS() = default;

// Leaves this file system as it is and returns a second one with its own state: no rules, hook,
// counts, disk usage or held locks carry over, and handles opened before go on working on the old
// tree. The mutex is held throughout, so the copy is of one moment.
std::shared_ptr<MemFS> MemFS::Crash(const CrashOptions& opts) const {
  auto next = std::make_shared<State>();
  std::lock_guard l(s_->mu);
  std::mt19937_64 rng(opts.seed);
  std::unordered_map<const Node*, std::shared_ptr<Node>> done;
  next->root = CrashedCopy(s_->root, opts, rng, done);
  return std::shared_ptr<MemFS>(new MemFS(std::move(next)));
}

// Goes round Check, so no rule can fail it and nothing is counted.
void MemFS::SyncAll() {
  std::lock_guard l(s_->mu);
  SyncTree(*s_->root);
}

// Counting starts here: nth 1 is the next matching call, whatever went before.
RuleID MemFS::Inject(Rule rule) {
  std::lock_guard l(s_->mu);
  RuleID id = s_->next_rule++;
  auto rs = std::make_shared<RuleState>();
  rs->rule = std::move(rule);
  s_->rules[id] = std::move(rs);
  return id;
}

void MemFS::Clear(RuleID id) {
  std::lock_guard l(s_->mu);
  auto it = s_->rules.find(id);
  if (it == s_->rules.end()) return;
  // Set for the calls stalled on this rule and for WaitStalled: they hold the rule themselves and
  // look at this flag, not at the map.
  it->second->cleared = true;
  s_->rules.erase(it);
  s_->cv.notify_all();
}

void MemFS::ClearAll() {
  std::lock_guard l(s_->mu);
  for (auto& [id, rs] : s_->rules) rs->cleared = true;
  s_->rules.clear();
  s_->cv.notify_all();
}

int MemFS::Hits(RuleID id) const {
  std::lock_guard l(s_->mu);
  auto it = s_->rules.find(id);
  return it == s_->rules.end() ? 0 : it->second->hits;
}

void MemFS::WaitStalled(RuleID id) const {
  std::unique_lock l(s_->mu);
  auto it = s_->rules.find(id);
  if (it == s_->rules.end()) return;
  std::shared_ptr<RuleState> rs = it->second;
  s_->cv.wait(l, [&] { return rs->stalled > 0 || rs->cleared; });
}

void MemFS::BeforeEachCall(CallHook hook) {
  std::lock_guard l(s_->mu);
  s_->hook = std::move(hook);
}

int64_t MemFS::Calls(Op op, std::string_view pattern) const {
  std::lock_guard l(s_->mu);
  const std::string p(pattern);
  int64_t n = 0;
  for (const auto& [key, count] : s_->calls) {
    if (key.first != op) continue;
    const std::string& k = key.second;
    size_t nl = k.find('\n');
    bool match = nl == std::string::npos
                     ? Matches(p, k)
                     : Matches(p, k.substr(0, nl)) || Matches(p, k.substr(nl + 1));
    if (match) n += count;
  }
  return n;
}

Result<std::string> MemFS::Contents(const std::string& name) const {
  std::lock_guard l(s_->mu);
  auto f = s_->Find(Clean(name));
  if (f.node == nullptr) return platform::Unexpected(errors::FromErrno(f.err, "open", name));
  if (f.node->is_dir) return platform::Unexpected(errors::FromErrno(EISDIR, "read", name));
  return f.node->data;
}

// The name is looked up in the present tree and only the bytes are the durable ones: a synced file
// whose directory was never synced is found here, yet may be gone after a crash.
Result<std::string> MemFS::DurableContents(const std::string& name) const {
  std::lock_guard l(s_->mu);
  auto f = s_->Find(Clean(name));
  if (f.node == nullptr) return platform::Unexpected(errors::FromErrno(f.err, "open", name));
  if (f.node->is_dir) return platform::Unexpected(errors::FromErrno(EISDIR, "read", name));
  return f.node->durable;
}

Result<std::unique_ptr<File>> MemFS::Create(const std::string& name, const DiskWriteCategory&) {
  const std::string path = Clean(name);
  std::unique_lock l(s_->mu);
  // Check may release the mutex for the hook or a stall, so the lookup waits until it has
  // returned; a parent found before could have been removed.
  if (Error err = s_->Check(l, Op::kCreate, path); err) return platform::Unexpected(err);
  auto p = s_->FindParent(path);
  if (p.dir == nullptr) return platform::Unexpected(errors::FromErrno(p.err, "open", name));
  if (auto it = p.dir->entries.find(p.base); it != p.dir->entries.end() && it->second->is_dir) {
    return platform::Unexpected(errors::FromErrno(EISDIR, "open", name));
  }
  // A new file under the name, never a truncation: other links keep the old contents.
  auto node = std::make_shared<Node>(false);
  // The old node, if there is one, is replaced in a single operation, so until the directory is
  // synced a crash may bring the old file back.
  p.dir->Bind({{p.base, node}});
  return std::unique_ptr<File>(
      std::make_unique<MemFile>(s_, std::move(node), path, true, s_->next_fd++));
}

Result<DiskUsage> MemFS::GetDiskUsage(const std::string&) {
  std::lock_guard l(s_->mu);
  if (!s_->usage) return platform::Unexpected(ErrUnsupported());
  return *s_->usage;
}

void MemFS::SetDiskUsage(std::optional<DiskUsage> usage) {
  std::lock_guard l(s_->mu);
  s_->usage = usage;
}

Error MemFS::Link(const std::string& oldname, const std::string& newname) {
  const std::string from = Clean(oldname), to = Clean(newname);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kLink, from, to); err) return err;
  const std::string where = oldname + " " + newname;
  auto src = s_->Find(from);
  if (src.node == nullptr) return errors::FromErrno(src.err, "link", where);
  if (src.node->is_dir) return errors::FromErrno(EPERM, "link", where);
  auto p = s_->FindParent(to);
  if (p.dir == nullptr) return errors::FromErrno(p.err, "link", where);
  if (p.dir->entries.contains(p.base)) return errors::FromErrno(EEXIST, "link", where);
  p.dir->Bind({{p.base, src.node}});
  return {};
}

Result<std::vector<std::string>> MemFS::List(const std::string& dir) {
  std::lock_guard l(s_->mu);
  auto f = s_->Find(Clean(dir));
  if (f.node == nullptr) return platform::Unexpected(errors::FromErrno(f.err, "open", dir));
  if (!f.node->is_dir) return platform::Unexpected(errors::FromErrno(ENOTDIR, "open", dir));
  std::vector<std::string> names;
  for (const auto& [name, node] : f.node->entries) names.push_back(name);
  return names;
}

Result<std::unique_ptr<Closer>> MemFS::Lock(const std::string& name) {
  const std::string path = Clean(name);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kLock, path); err) return platform::Unexpected(err);
  auto p = s_->FindParent(path);
  if (p.dir == nullptr) return platform::Unexpected(errors::FromErrno(p.err, "open", name));
  std::shared_ptr<Node> node;
  if (auto it = p.dir->entries.find(p.base); it != p.dir->entries.end()) {
    node = it->second;
    if (node->is_dir) return platform::Unexpected(errors::FromErrno(EISDIR, "open", name));
  } else {
    node = std::make_shared<Node>(false);
    p.dir->Bind({{p.base, node}});
  }
  if (node->locked) return platform::Unexpected(errors::FromErrno(EWOULDBLOCK, "lock", name));
  node->locked = true;
  return std::unique_ptr<Closer>(std::make_unique<MemLock>(s_, std::move(node)));
}

// One Check covers the whole path, but each missing level is bound in its own parent: for a/b/c
// with only a present, b goes into a and c into b, and to be sure of surviving a crash each needs
// a sync of the directory it went into.
Error MemFS::MkdirAll(const std::string& dir, uint32_t) {
  const std::string path = Clean(dir);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kMkdir, path); err) return err;
  std::shared_ptr<Node> n = s_->root;
  for (const std::string& c : Components(path)) {
    auto it = n->entries.find(c);
    if (it == n->entries.end()) {
      auto d = std::make_shared<Node>(true);
      n->Bind({{c, d}});
      n = std::move(d);
      continue;
    }
    // Comes up before anything has been created, as a directory just made is empty; a failed call
    // therefore leaves no half-built path.
    if (!it->second->is_dir) return errors::FromErrno(ENOTDIR, "mkdir", dir);
    n = it->second;
  }
  return {};
}

Error MemFS::Mkdir(const std::string& dir, uint32_t) {
  const std::string path = Clean(dir);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kMkdir, path); err) return err;
  auto p = s_->FindParent(path);
  if (p.dir == nullptr) return errors::FromErrno(p.err, "mkdir", dir);
  if (p.dir->entries.contains(p.base)) return errors::FromErrno(EEXIST, "mkdir", dir);
  p.dir->Bind({{p.base, std::make_shared<Node>(true)}});
  return {};
}

Result<std::unique_ptr<File>> MemFS::Open(const std::string& name, OpenOptions opts) {
  const std::string path = Clean(name);
  std::unique_ptr<File> f;
  {
    std::unique_lock l(s_->mu);
    if (Error err = s_->Check(l, Op::kOpen, path); err) return platform::Unexpected(err);
    auto found = s_->Find(path);
    if (found.node == nullptr) {
      return platform::Unexpected(errors::FromErrno(found.err, "open", name));
    }
    f = std::make_unique<MemFile>(s_, std::move(found.node), path, false, s_->next_fd++);
  }
  // Applied after the mutex is released: an option is handed the File, whose methods lock the same
  // mutex, and it is not recursive.
  for (const OpenOption* opt : opts) opt->Apply(*f);
  return f;
}

Result<std::unique_ptr<File>> MemFS::OpenDir(const std::string& name) {
  const std::string path = Clean(name);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kOpen, path); err) return platform::Unexpected(err);
  auto found = s_->Find(path);
  if (found.node == nullptr) {
    return platform::Unexpected(errors::FromErrno(found.err, "open", name));
  }
  if (!found.node->is_dir) return platform::Unexpected(errors::FromErrno(ENOTDIR, "open", name));
  return std::unique_ptr<File>(
      std::make_unique<MemFile>(s_, std::move(found.node), path, false, s_->next_fd++));
}

// Counted as kOpen even when it creates the file. An existing file keeps its contents, unlike with
// Create, and the handle starts at position 0.
Result<std::unique_ptr<File>> MemFS::OpenReadWrite(const std::string& name,
                                                   const DiskWriteCategory&, OpenOptions opts) {
  const std::string path = Clean(name);
  std::unique_ptr<File> f;
  {
    std::unique_lock l(s_->mu);
    if (Error err = s_->Check(l, Op::kOpen, path); err) return platform::Unexpected(err);
    auto p = s_->FindParent(path);
    if (p.dir == nullptr) return platform::Unexpected(errors::FromErrno(p.err, "open", name));
    std::shared_ptr<Node> node;
    if (auto it = p.dir->entries.find(p.base); it != p.dir->entries.end()) {
      node = it->second;
      if (node->is_dir) return platform::Unexpected(errors::FromErrno(EISDIR, "open", name));
    } else {
      node = std::make_shared<Node>(false);
      p.dir->Bind({{p.base, node}});
    }
    f = std::make_unique<MemFile>(s_, std::move(node), path, true, s_->next_fd++);
  }
  for (const OpenOption* opt : opts) opt->Apply(*f);
  return f;
}

std::string MemFS::PathBase(std::string_view path) const { return Default()->PathBase(path); }
std::string MemFS::PathDir(std::string_view path) const { return Default()->PathDir(path); }
std::string MemFS::PathJoin(std::initializer_list<std::string_view> elems) const {
  return Default()->PathJoin(elems);
}

Error MemFS::Remove(const std::string& name) {
  const std::string path = Clean(name);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kRemove, path); err) return err;
  auto p = s_->FindParent(path);
  if (p.dir == nullptr) return errors::FromErrno(p.err, "remove", name);
  auto it = p.dir->entries.find(p.base);
  if (it == p.dir->entries.end()) return errors::FromErrno(ENOENT, "remove", name);
  if (it->second->is_dir && !it->second->entries.empty()) {
    return errors::FromErrno(ENOTEMPTY, "remove", name);
  }
  p.dir->Bind({{p.base, nullptr}});
  return {};
}

Error MemFS::RemoveAll(const std::string& name) {
  const std::string path = Clean(name);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kRemove, path); err) return err;
  auto p = s_->FindParent(path);
  if (p.dir == nullptr) {
    if (p.err == EINVAL) {  // the root: empty it
      std::vector<Node::Binding> op;
      for (const auto& [n, node] : s_->root->entries) op.emplace_back(n, nullptr);
      s_->root->Bind(std::move(op));
      return {};
    }
    // A missing parent means there is nothing to remove, which counts as success; a file in the
    // parent's place is still an error.
    return p.err == ENOENT ? Error() : errors::FromErrno(p.err, "remove", name);
  }
  // Unbinding the top name drops the whole subtree as one operation, so a crash does not find it
  // half removed.
  if (p.dir->entries.contains(p.base)) p.dir->Bind({{p.base, nullptr}});
  return {};
}

Error MemFS::Rename(const std::string& oldname, const std::string& newname) {
  const std::string from = Clean(oldname), to = Clean(newname);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kRename, from, to); err) return err;
  const std::string where = oldname + " " + newname;
  auto src = s_->FindParent(from);
  if (src.dir == nullptr) return errors::FromErrno(src.err, "rename", where);
  auto it = src.dir->entries.find(src.base);
  if (it == src.dir->entries.end()) return errors::FromErrno(ENOENT, "rename", where);
  std::shared_ptr<Node> node = it->second;
  auto dst = s_->FindParent(to);
  if (dst.dir == nullptr) return errors::FromErrno(dst.err, "rename", where);
  // Comes after the lookups, so that renaming a missing file to itself still fails; an existing
  // one succeeds with nothing logged.
  if (from == to) return {};
  // Moving a directory below itself would cut it off from the root in a cycle. The slash matters:
  // db to db/x is refused, db to db2 is not.
  if (node->is_dir && to.starts_with(from + "/")) return errors::FromErrno(EINVAL, "rename", where);
  if (auto t = dst.dir->entries.find(dst.base); t != dst.dir->entries.end()) {
    if (t->second->is_dir && !node->is_dir) return errors::FromErrno(EISDIR, "rename", where);
    if (!t->second->is_dir && node->is_dir) return errors::FromErrno(ENOTDIR, "rename", where);
    if (t->second->is_dir && !t->second->entries.empty()) {
      return errors::FromErrno(ENOTEMPTY, "rename", where);
    }
  }
  if (src.dir == dst.dir) {
    src.dir->Bind({{src.base, nullptr}, {dst.base, node}});
  } else {
    // Each directory's half becomes durable with that directory's sync.
    src.dir->Bind({{src.base, nullptr}});
    // After a crash with the source directory alone synced, the file can be under neither name;
    // with the target's alone, under both.
    dst.dir->Bind({{dst.base, node}});
  }
  return {};
}

Result<std::unique_ptr<File>> MemFS::ReuseForWrite(const std::string& oldname,
                                                   const std::string& newname,
                                                   const DiskWriteCategory&) {
  // Counts as two calls, a kRename and then a kCreate: when the second fails, the rename has
  // already happened.
  if (Error err = Rename(oldname, newname); err) return platform::Unexpected(err);
  const std::string path = Clean(newname);
  std::unique_lock l(s_->mu);
  if (Error err = s_->Check(l, Op::kCreate, path); err) return platform::Unexpected(err);
  auto found = s_->Find(path);
  if (found.node == nullptr) {
    return platform::Unexpected(errors::FromErrno(found.err, "open", newname));
  }
  if (found.node->is_dir) return platform::Unexpected(errors::FromErrno(EISDIR, "open", newname));
  // The old bytes stay: writing 10 bytes at the start of a reused file of 100 leaves the other 90,
  // and the size, as they were.
  return std::unique_ptr<File>(
      std::make_unique<MemFile>(s_, std::move(found.node), path, true, s_->next_fd++));
}

Result<FileInfo> MemFS::Stat(const std::string& name) {
  std::lock_guard l(s_->mu);
  auto f = s_->Find(Clean(name));
  if (f.node == nullptr) return platform::Unexpected(errors::FromErrno(f.err, "stat", name));
  return MemFile::Info(*f.node, Default()->PathBase(name));
}

}  // namespace varnel::vfs::vfstest
