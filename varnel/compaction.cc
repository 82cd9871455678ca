/*
 * Builds and runs the record that describes one compaction, flush or delete-only compaction. Three
 * constructor functions turn a picked compaction, a set of delete hints or a list of flushables
 * into a TableCompaction, and each takes a reference on the version it works against.
 * AddInProgressLocked then registers the record and marks its inputs, and Execute hands it to the
 * DB and drops the version reference under the DB mutex. NewInputIters checks the order of the
 * input tables before it opens iterators over them, and the remaining methods derive labels,
 * events and summaries from the same inputs and bounds.
 */
#include "varnel/compaction.h"

#include "platform/errors/errors.h"
#include "varnel/compaction_state.h"
#include "varnel/db_impl.h"
#include "varnel/flush_setup.h"
#include "varnel/format_major_version.h"
#include "varnel/ingested_flushable.h"
#include "varnel/move_copy.h"
#include "varnel/objstorage/remote/remote.h"

namespace varnel {

TableInfo TableInfoOf(const manifest::TableMetadata& t) {
  TableInfo i;
  i.file_num = t.table_num;
  i.size = t.size;
  i.smallest = t.Smallest();
  i.largest = t.Largest();
  i.smallest_seq_num = t.smallest_seq_num;
  i.largest_seq_num = t.largest_seq_num;
  i.blob_references = t.blob_references;
  return i;
}

namespace {

// Adds up table sizes; the callback returns true so that the walk goes on to the end. An empty
// slice gives 0.
uint64_t SizeSum(const manifest::LevelSlice& s) {
  uint64_t n = 0;
  s.All([&](manifest::TableMetadata* t) {
    n += t->size;
    return true;
  });
  return n;
}

}  // namespace

// Kinds without a case of their own, such as delete-only, share the general compaction label.
std::string_view CompactionWriteCategory(CompactionKind kind) {
  switch (kind) {
    case CompactionKind::kFlush:
      return "varnel-memtable-flush";
    case CompactionKind::kBlobFileRewrite:
      return "varnel-blob-file-rewrite";
    default:
      return "varnel-compaction";
  }
}

// The table format is tested first: below the newest format of major version 16 the answer is
// false, whatever create_on_shared and the output level say.
bool PreferSharedStorage(const Options& opts, sstable::TableFormat format, int output_level) {
  if (format < MaxTableFormat(FormatMajorVersion(16))) return false;
  return objstorage::remote::ShouldCreateShared(opts.experimental.create_on_shared, output_level);
}

// --- TableCompaction ---

TableCompaction::~TableCompaction() {
  // Only a record abandoned by an unwinding task still holds it; the DB mutex is not held then.
  if (version != nullptr) std::exchange(version, nullptr)->Unref();
}

// The pointer is cleared as the reference is dropped, so a second call, or the destructor after
// it, finds null and does not drop it twice. REQUIRES: the DB mutex is held.
void TableCompaction::ReleaseVersionLocked() {
  if (version != nullptr) std::exchange(version, nullptr)->UnrefLocked();
}

// Copies the key bytes into the record's own buffers and points bounds_ at them, so the caller's
// keys need not outlive the call. A missing start or end stays missing and does not turn into an
// empty key. b must not be bounds_ itself, which is cleared before b is read.
void TableCompaction::SetBounds(const base::UserKeyBounds& b) {
  bounds_ = {};
  bounds_start_.assign(b.start.value_or(std::string_view()));
  bounds_end_.assign(b.end.key.value_or(std::string_view()));
  if (b.start) bounds_.start = bounds_start_;
  if (b.end.key) bounds_.end.key = bounds_end_;
  bounds_.end.kind = b.end.kind;
}

void TableCompaction::AddInProgressLocked(DBImpl* d) {
  d->mu.mutex.AssertHeld();
  d->in_progress.insert(this);
  // A flush writes L0 from memtables and a delete-only compaction writes nothing: neither
  // changes what L0's sub-levels are compacting.
  manifest::L0Organizer* l0 = IsFlush() || !HasStartAndOutputLevel() || StartLevel().level != 0
                                  ? nullptr
                                  : &d->mu.versions->l0_organizer();
  // l0 is null unless the start level is 0, so a compaction from L1 to L2 leaves the organizer
  // alone. HasStartAndOutputLevel is tested before StartLevel because a record without those
  // levels has no start level to ask for.
  MarkInputsCompacting(inputs, OutputLevelNum(), l0);
}

// REQUIRES: the DB mutex is held, on entry and again when Compact1 returns, since the version is
// released with the locked variant. The reference is dropped on success and on error alike; if
// Compact1 throws, the destructor drops it.
Error TableCompaction::Execute(JobID job_id, DBImpl* d) {
  d->mu.mutex.AssertHeld();
  if (grant_handle != nullptr) grant_handle->Started();
  Error err = d->Compact1(this, job_id);
  ReleaseVersionLocked();
  return err;
}

InProgressCompaction TableCompaction::Info() const {
  InProgressCompaction i;
  i.version_edit_applied = version_edit_applied;
  i.kind = kind;
  i.inputs = inputs;
  i.output_level = OutputLevelNum();
  i.bounds = bounds_;
  return i;
}

std::vector<std::pair<std::string, std::string>> TableCompaction::PprofLabels(
    const UserKeyCategories* categories) const {
  std::vector<std::pair<std::string, std::string>> l;
  l.emplace_back("varnel", IsFlush() ? "flush" : "compact");
  const int out = OutputLevelNum();
  // A negative output level means the record has none to name.
  l.emplace_back("output-level", out < 0 ? "L?" : "L" + std::to_string(out));
  if (categories != nullptr && categories->Len() > 0) {
    l.emplace_back("key-type",
                   categories->CategorizeKeyRange(bounds_.start.value_or(std::string_view()),
                                                  bounds_.end.key.value_or(std::string_view())));
  }
  return l;
}

void TableCompaction::RecordError(problemspans::ByLevel* spans, const Error& err) {
  RecordCompactionError(spans, inputs, err);
}

// Visits tables level by level in input order until fn returns false. Returning false from the
// inner callback ends the walk of one level only, so the result is kept in more to stop the outer
// loop too. An empty level leaves more true and the walk goes on.
void TableCompaction::Tables(const std::function<bool(int, manifest::TableMetadata*)>& fn) const {
  for (const CompactionLevel& l : inputs) {
    bool more = true;
    l.files.All([&](manifest::TableMetadata* t) {
      more = fn(l.level, t);
      return more;
    });
    if (!more) return;
  }
}

bool TableCompaction::HasExtraLevelData() const {
  const CompactionLevel* e = ExtraLevel();
  return e != nullptr && !e->files.Empty();
}

// Returns 0 when the inputs hold no tables, as in a flush. Tables with largest numbers 12, 40 and
// 7 give 40.
base::SeqNum TableCompaction::InputLargestSeqNumAbsolute() const {
  base::SeqNum s = 0;
  Tables([&](int, manifest::TableMetadata* t) {
    s = std::max(s, t->largest_seq_num_absolute);
    return true;
  });
  return s;
}

CompactionInfo TableCompaction::MakeInfo(JobID job_id) const {
  CompactionInfo info;
  info.job_id = job_id;
  info.reason = (is_download ? "download," : "") + varnel::String(kind);
  for (const CompactionLevel& l : inputs) {
    LevelInfo li;
    li.level = l.level;
    l.files.All([&](manifest::TableMetadata* t) {
      li.tables.push_back(TableInfoOf(*t));
      return true;
    });
    info.input.push_back(std::move(li));
  }
  if (HasStartAndOutputLevel()) {
    info.output.level = OutputLevel().level;
    // Listeners see the output level among the inputs even when no table was read from it: if the
    // last input is another level, an entry without tables is added.
    if (!inputs.empty() && inputs.back().level != info.output.level) {
      info.input.push_back(LevelInfo{info.output.level, {}, 0});
    }
  } else {
    // With no output level of its own, the record reports the bottommost level.
    info.output.level = manifest::kNumLevels - 1;
  }
  // Scores are matched to input levels by position; surplus scores are ignored and levels beyond
  // the last score keep their default.
  for (size_t i = 0; i < metrics.picker.scores.size() && i < info.input.size(); i++) {
    info.input[i].score = metrics.picker.scores[i];
  }
  info.single_level_overlapping_ratio = metrics.picker.single_level_overlapping_ratio;
  info.multi_level_overlapping_ratio = metrics.picker.multi_level_overlapping_ratio;
  // Counted after the padding above: inputs from L1, L2 and L3 make 3 and are annotated, L1 and L2
  // make 2 and are not.
  if (info.input.size() > 2) info.annotations.push_back("multilevel");
  return info;
}

std::string TableCompaction::String() const {
  if (IsFlush()) return "flush\n";
  std::string s;
  for (const CompactionLevel& l : inputs) {
    s += std::to_string(l.level) + ":";
    l.files.All([&](manifest::TableMetadata* t) {
      s += " " + base::String(t->table_num) + ":" + t->Smallest().String() + "-" +
           t->Largest().String();
      return true;
    });
    s += "\n";
  }
  return s;
}

// A flush reads its flushables and skips the table checks. Otherwise every input level is checked
// first, and a misordered level is returned as an error before any iterator is built over it.
Result<std::unique_ptr<CompactionInputs>> TableCompaction::NewInputIters(
    const TableNewIters& new_iters, const InternalIterOpts& internal_opts) const {
  if (IsFlush()) return NewFlushInputs(comparer, logger, flush.flushables);
  for (const CompactionLevel& l : inputs) {
    if (l.level >= manifest::kNumLevels) platform::ThrowPanic("invalid level");
  }
  // At most a start level, one extra level and an output level are supported.
  if (inputs.size() > 3) {
    platform::ThrowPanic("n>2 multi level compaction not implemented yet");
  }
  const CompactionLevel& start = StartLevel();
  if (start.level >= 0) {
    if (Error err =
            manifest::CheckOrdering(*comparer, manifest::Level(start.level), start.files.Iter());
        err) {
      return platform::Unexpected(err);
    }
  }
  if (inputs.size() > 1) {
    const CompactionLevel& out = OutputLevel();
    if (Error err =
            manifest::CheckOrdering(*comparer, manifest::Level(out.level), out.files.Iter());
        err) {
      return platform::Unexpected(err);
    }
  }
  // L0 tables may overlap one another, so key order holds only inside a sublevel. Each sublevel is
  // therefore checked separately, and an L0 start level without sublevel info is a programming
  // error.
  if (start.level == 0) {
    if (start.l0_sublevel_info.empty()) {
      platform::ThrowPanic("l0SublevelInfo not created for compaction out of L0");
    }
    for (const SublevelInfo& s : start.l0_sublevel_info) {
      if (Error err = manifest::CheckOrdering(*comparer, s.sublevel, s.slice.Iter()); err) {
        return platform::Unexpected(err);
      }
    }
  }
  if (const CompactionLevel* e = ExtraLevel(); e != nullptr) {
    if (Error err = manifest::CheckOrdering(*comparer, manifest::Level(e->level), e->files.Iter());
        err) {
      return platform::Unexpected(err);
    }
  }
  return NewTableCompactionInputs(comparer, logger, inputs, new_iters, internal_opts);
}

// --- Constructors ---

std::unique_ptr<TableCompaction> NewCompaction(const PickedTableCompaction& pc, const Options& opts,
                                               std::chrono::system_clock::time_point began_at,
                                               objstorage::Provider* provider,
                                               base::CompactionGrantHandle* grant_handle,
                                               sstable::TableFormat format,
                                               ValueSeparationGetter get_value_separation) {
  auto c = std::make_unique<TableCompaction>();
  c->inputs = pc.inputs;
  if (!pc.inputs.empty()) {
    c->StartLevel().l0_sublevel_info = pc.StartLevel().l0_sublevel_info;
  }
  c->SetBounds(pc.bounds);
  // The cast is needed because taking a reference changes the version's count. The reference keeps
  // the version alive until ReleaseVersionLocked or the destructor gives it back.
  c->version = const_cast<manifest::Version*>(pc.version);
  c->version->Ref();
  c->max_output_file_size = pc.max_output_file_size;
  c->max_overlap_bytes = pc.max_overlap_bytes;
  c->metrics.picker = pc.picker_metrics;
  c->comparer = opts.comparer.get();
  c->logger = opts.logger;
  c->metrics.began_at = began_at;
  c->grant_handle = grant_handle;
  c->table_format = format;
  c->get_value_separation = std::move(get_value_separation);

  const int out = c->OutputLevel().level;
  // The last level, kNumLevels - 1, has nothing below it: grandparents stays empty and its size
  // counts as 0 in the move-or-copy choice below.
  if (out + 1 < manifest::kNumLevels) {
    c->grandparents = c->version->Overlaps(out + 1, c->Bounds());
  }
  const manifest::L0Organizer* l0 = pc.l0_organizer;
  // Without an L0 organizer the elision settings keep their defaults.
  if (l0 != nullptr) {
    auto [del, rk] =
        compact::SetupTombstoneElision(opts.comparer->Compare, *c->version, *l0, out, c->Bounds());
    c->del_elision = std::move(del);
    c->range_key_elision = std::move(rk);
  }
  c->kind = pc.kind;

  const bool prefer_shared = PreferSharedStorage(opts, format, out);
  // Needs the picked kind, the grandparents and the storage preference, so all three are set
  // before it. The write category further down depends on the kind chosen here and must be
  // computed after it.
  c->kind = MaybeSwitchToMoveOrCopy(c->inputs, c->kind, SizeSum(c->grandparents),
                                    c->max_overlap_bytes, prefer_shared, provider);
  c->obj_create_opts.prefer_shared_storage = prefer_shared;
  c->obj_create_opts.shared_cleanup_method = objstorage::SharedCleanupMethod::kRefTracking;
  c->obj_create_opts.write_category = std::string(CompactionWriteCategory(c->kind));
  // Replaces the getter passed by the caller: outputs meant for shared storage never have their
  // values separated.
  if (prefer_shared) {
    c->get_value_separation = [](JobID, TableCompaction*, sstable::TableFormat) {
      return std::make_unique<compact::NeverSeparateValues>();
    };
  }
  return c;
}

std::unique_ptr<TableCompaction> NewDeleteOnlyCompaction(
    const Options& opts, manifest::Version* v, std::vector<CompactionLevel> inputs,
    std::chrono::system_clock::time_point began_at, std::vector<DeleteCompactionHint> hints,
    bool excise_enabled) {
  auto c = std::make_unique<TableCompaction>();
  c->kind = CompactionKind::kDeleteOnly;
  c->delete_only_record = true;
  c->comparer = opts.comparer.get();
  c->logger = opts.logger;
  c->version = v;
  v->Ref();
  c->inputs = std::move(inputs);
  c->grant_handle = nullptr;
  c->metrics.began_at = began_at;
  c->delete_only.hints = std::move(hints);
  c->delete_only.excise_enabled = excise_enabled;
  // Grows one range over all input levels: tables spanning a to f on one level and d to m on the
  // next give a to m. The loop reads c->inputs because the parameter has been moved from.
  base::UserKeyBounds b;
  for (const CompactionLevel& l : c->inputs) {
    b = manifest::ExtendKeyRange(opts.comparer->Compare, b, {l.files});
  }
  c->SetBounds(b);
  c->obj_create_opts.write_category = std::string(CompactionWriteCategory(c->kind));
  return c;
}

Result<std::unique_ptr<TableCompaction>> NewFlush(
    const Options& opts, manifest::Version* v, const manifest::L0Organizer& l0, int base_level,
    std::span<const std::shared_ptr<FlushableEntry>> entries, sstable::TableFormat format,
    ValueSeparationGetter get_value_separation, std::chrono::system_clock::time_point began_at) {
  auto c = std::make_unique<TableCompaction>();
  c->kind = CompactionKind::kFlush;
  c->comparer = opts.comparer.get();
  c->logger = opts.logger;
  // A flush has no input tables: level -1 stands for the memtables, and L0 is the output. Both
  // slices are empty.
  c->inputs = {CompactionLevel{-1, {}, {}}, CompactionLevel{0, {}, {}}};
  c->get_value_separation = std::move(get_value_separation);
  // No limits yet; SetupFlush supplies the real ones below, while an ingested flushable returns
  // early and keeps these.
  c->max_output_file_size = UINT64_MAX;
  c->max_overlap_bytes = UINT64_MAX;
  c->table_format = format;
  c->metrics.began_at = began_at;
  c->flush.flushables.assign(entries.begin(), entries.end());
  c->version = v;
  v->Ref();

  // Ingested tables are installed as they are, by the flush's version update.
  for (size_t i = 0; i < entries.size(); i++) {
    // An ingested flushable must be the only entry. A memtable followed by an ingested entry fails
    // the first check, an ingested entry followed by a memtable the second. The early return skips
    // storage options, bounds and split limits, as no table is written.
    if (dynamic_cast<IngestedFlushable*>(entries[i]->flushable.get()) == nullptr) continue;
    if (i > 0) platform::ThrowPanic("varnel: flushables shouldn't contain ingestedFlushable");
    if (entries.size() != 1) {
      platform::ThrowPanic("varnel: ingestedFlushable must be flushed one at a time.");
    }
    c->kind = CompactionKind::kIngestedFlushable;
    return c;
  }

  const bool prefer_shared = PreferSharedStorage(opts, format, 0);
  c->obj_create_opts.prefer_shared_storage = prefer_shared;
  c->obj_create_opts.write_category = std::string(CompactionWriteCategory(c->kind));
  if (prefer_shared) {
    c->get_value_separation = [](JobID, TableCompaction*, sstable::TableFormat) {
      return std::make_unique<compact::NeverSeparateValues>();
    };
  }

  Result<FlushSetup> s = SetupFlush(*opts.comparer, entries, *v, l0, base_level,
                                    opts.flush_split_bytes, uint64_t(opts.target_file_sizes[0]));
  if (!s) return platform::Unexpected(s.error());
  c->flush.l0_limits = std::move(s->l0_limits);
  c->flush.flushing_bytes = s->flushing_bytes;
  // When the setup is empty there are no keys to span, so the bounds stay unset.
  if (!s->empty) c->SetBounds(s->Bounds());
  c->max_output_file_size = s->max_output_file_size;
  c->max_overlap_bytes = s->max_overlap_bytes;
  c->grandparents = s->grandparents;
  // Elision settings stay at their zero value: a flush never drops tombstones.
  return c;
}

}  // namespace varnel
