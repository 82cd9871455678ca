// The LSM view: the current version's levels and tables, with their key ranges and details,
// packed into the address of the viewer page.
#include <algorithm>
#include <map>

#include "platform/defer/defer.h"
#include "varnel/db_impl.h"
#include "varnel/internal/humanize/humanize.h"
#include "varnel/internal/lsmview/lsmview.h"
#include "varnel/lsm_view.h"

namespace varnel {

namespace errors = platform::errors;

namespace {

// Contents are read only for trees this small.
constexpr size_t kMaxScannedTables = 100;

std::string Bytes(uint64_t n) { return humanize::ByteUnits.Uint64(n).text; }

}  // namespace

LSMViewBuilder::LSMViewBuilder(base::Compare cmp, base::FormatKey format_key)
    : cmp_(std::move(cmp)), fmt_(std::move(format_key)) {
  if (!fmt_) fmt_ = base::DefaultComparer()->FormatKey;
}

// Takes the range-key bounds when the table records a range key as its smallest bound, and the
// point bounds otherwise. SmallestKey and LargestKey choose independently, so a table may start
// with a point key and end with a range key.
base::InternalKey LSMViewBuilder::SmallestKey(const manifest::TableMetadata& t) {
  if (t.bound_type_smallest == manifest::TableMetadata::kBoundTypeRange && t.HasRangeKeys()) {
    return t.RangeKeyBounds().Smallest();
  }
  return t.PointKeyBounds().Smallest();
}

base::InternalKey LSMViewBuilder::LargestKey(const manifest::TableMetadata& t) {
  if (t.bound_type_largest == manifest::TableMetadata::kBoundTypeRange && t.HasRangeKeys()) {
    return t.RangeKeyBounds().Largest();
  }
  return t.PointKeyBounds().Largest();
}

// Fills level_names_ and levels_ in step, one entry per row of the view. L0 sublevels come highest
// first: with three of them the rows are L0.2, L0.1, L0.0, then L1 and deeper. The entries are raw
// pointers, so the version must stay referenced until Build is done.
void LSMViewBuilder::InitLevels(const manifest::Version& v) {
  for (int i = int(v.l0_sublevel_files.size()) - 1; i >= 0; i--) {
    level_names_.push_back(errors::Format("L0.%d", i));
    std::vector<const manifest::TableMetadata*>& ts = levels_.emplace_back();
    v.l0_sublevel_files[i].All([&](manifest::TableMetadata* t) {
      ts.push_back(t);
      return true;
    });
  }
  // An L0 without sublevels still gets its row, left empty.
  if (v.l0_sublevel_files.empty()) {
    level_names_.push_back("L0");
    levels_.emplace_back();
  }
  for (int level = 1; level < manifest::kNumLevels; level++) {
    level_names_.push_back(errors::Format("L%d", level));
    std::vector<const manifest::TableMetadata*>& ts = levels_.emplace_back();
    v.levels[level].All([&](manifest::TableMetadata* t) {
      ts.push_back(t);
      return true;
    });
  }
}

// Maps both bounds of each table to a position in sorted key order. Two tables spanning a to f and
// c to f give the keys a, c, f at positions 0, 1, 2, and the shared f is stored once.
void LSMViewBuilder::PopulateKeys() {
  std::vector<std::string> raw;
  for (const auto& level : levels_) {
    for (const manifest::TableMetadata* t : level) {
      for (std::string_view k : {SmallestKey(*t).user_key, LargestKey(*t).user_key}) {
        // The -1 is a placeholder until the sort below. The emplace succeeds just for new bytes,
        // which keeps raw free of byte-equal repeats.
        if (key_pos_.emplace(std::string(k), -1).second) raw.emplace_back(k);
      }
    }
  }
  std::sort(raw.begin(), raw.end(),
            [this](const std::string& a, const std::string& b) { return cmp_(a, b) < 0; });
  keys_.clear();
  for (size_t i = 0; i < raw.size(); i++) {
    // A key the comparer calls equal to the one before it shares that one's position.
    if (i > 0 && cmp_(raw[i - 1], raw[i]) == 0) {
      key_pos_[raw[i]] = int64_t(keys_.size()) - 1;
      continue;
    }
    key_pos_[raw[i]] = int64_t(keys_.size());
    keys_.push_back(raw[i]);
  }
  // Formatting waits until the end because the comparer needs raw keys. key_pos_ keeps the raw
  // bytes, which is what Build looks up.
  for (std::string& k : keys_) k = fmt_(k);
}

lsmview::Data LSMViewBuilder::Build(objstorage::Provider* provider, const TableNewIters& opener) {
  size_t n = 0;
  for (const auto& level : levels_) n += level.size();
  // Set before the loop because TableDetails reads it. The count covers the whole tree: with 100
  // tables their contents may be read, with 101 none are.
  scan_tables_ = n <= kMaxScannedTables;
  lsmview::Data d;
  for (size_t i = 0; i < levels_.size(); i++) {
    lsmview::Level& l = d.levels.emplace_back();
    l.name = level_names_[i];
    for (const manifest::TableMetadata* t : levels_[i]) {
      lsmview::Table& out = l.tables.emplace_back();
      out.label = t->is_virtual
                      ? errors::Format("%llu (%llu)", (unsigned long long)t->table_num,
                                       (unsigned long long)t->table_backing->disk_file_num)
                      : errors::Format("%llu", (unsigned long long)t->table_num);
      out.size = t->size;
      // PopulateKeys must have entered both bounds by now; for a key it had not seen, operator[]
      // would insert it and return position 0.
      out.smallest_key = key_pos_[std::string(SmallestKey(*t).user_key)];
      out.largest_key = key_pos_[std::string(LargestKey(*t).user_key)];
      out.details = TableDetails(*t, provider, opener);
    }
  }
  d.keys = keys_;
  return d;
}

// Builds the text lines for one table: the metadata first, then, if scanning is on, a sample of
// its contents. Failures to look up, open or read become lines of text, so trouble with one table
// doesn't cost the rest of the view.
std::vector<std::string> LSMViewBuilder::TableDetails(const manifest::TableMetadata& t,
                                                      objstorage::Provider* provider,
                                                      const TableNewIters& opener) {
  std::vector<std::string> out;
  out.reserve(10);
  out.push_back(errors::Format("%s: %s - %s", base::String(t.table_num).c_str(),
                               SmallestKey(t).Pretty(fmt_).c_str(),
                               LargestKey(t).Pretty(fmt_).c_str()));
  out.push_back("size: " + Bytes(t.size));
  if (t.is_virtual) {
    std::string note;
    Result<objstorage::ObjectMetadata> m =
        provider == nullptr
            ? Result<objstorage::ObjectMetadata>(
                  platform::Unexpected(errors::New("varnel: no object provider")))
            : provider->Lookup(base::FileType::kTable, t.table_backing->disk_file_num);
    if (!m) {
      note = " (error looking up object: " + m.error().Message() + ")";
    } else if (m->IsShared()) {
      note = "shared; ";
    } else if (m->IsExternal()) {
      note = "external; ";
    }
    out.push_back(errors::Format("virtual; backed by %s (%ssize: %s)",
                                 base::String(t.table_backing->disk_file_num).c_str(), note.c_str(),
                                 Bytes(t.table_backing->size).c_str()));
  }
  out.push_back(errors::Format("seqnums: %llu - %llu", (unsigned long long)t.smallest_seq_num,
                               (unsigned long long)t.largest_seq_num));
  if (t.synthetic_prefix_and_suffix.HasPrefix()) {
    out.push_back("synthetic prefix: " + fmt_(t.synthetic_prefix_and_suffix.prefix));
  }
  if (t.synthetic_prefix_and_suffix.HasSuffix()) {
    out.push_back("synthetic suffix: " + fmt_(t.synthetic_prefix_and_suffix.suffix));
  }

  // Stays as constructed when scanning is off, no opener was given or opening failed, so the
  // iterators fetched from it below are tested for null.
  IterSet iters;
  if (scan_tables_ && opener) {
    Result<IterSet> r = opener(nullptr, t, nullptr, InternalIterOpts{},
                               kIterPointKeys | kIterRangeDeletions | kIterRangeKeys);
    if (!r) {
      out.push_back("error opening table: " + r.error().Message());
    } else {
      iters = std::move(*r);
    }
  }
  // Declared after iters, so it runs before iters is destroyed, on whichever path the function
  // leaves. A close error is dropped, as the lines are already written.
  platform::Defer close_iters([&iters] { (void)iters.CloseAll(); });

  if (t.HasPointKeys()) {
    out.push_back(errors::Format("points: %s - %s",
                                 t.PointKeyBounds().Smallest().Pretty(fmt_).c_str(),
                                 t.PointKeyBounds().Largest().Pretty(fmt_).c_str()));
    if (scan_tables_) {
      int listed = 0;
      if (base::InternalIterator* it = iters.Point(); it != nullptr) {
        for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
          // The test comes before the push, so 14 keys are listed and a fifteenth yields the
          // ellipsis instead.
          if (listed == 14) {
            out.push_back("  ...");
            break;
          }
          out.push_back("  " + kv->k.Pretty(fmt_));
          listed++;
        }
        // A null from First or Next can mean the end or a failure, so the error is asked for after
        // the loop.
        if (Error err = it->Error(); err)
          out.push_back("  error scanning points: " + err.Message());
      }
      if (listed == 0) out.push_back("  no points");

      listed = 0;
      if (keyspan::FragmentIterator* it = iters.RangeDeletion(); it != nullptr) {
        keyspan::SpanResult s = it->First();
        // A span result carries its own error: a false s is a failure, and a null span in a good s
        // is the end. The order of the two tests matters, since a failed result has no span to
        // dereference.
        for (; s && *s != nullptr; s = it->Next()) {
          if (listed == 10) {
            out.push_back(" ...");
            break;
          }
          std::string seqs;
          // One span can hold several deletions; sequence numbers 9 and 5 print as #9,#5.
          for (const keyspan::Key& k : (*s)->keys) {
            if (!seqs.empty()) seqs += ",";
            seqs += errors::Format("#%llu", (unsigned long long)k.SeqNum());
          }
          out.push_back(errors::Format("  [%s - %s): %s", fmt_(*(*s)->start).c_str(),
                                       fmt_(*(*s)->end).c_str(), seqs.c_str()));
          listed++;
        }
        if (!s) out.push_back("error scanning range dels: " + s.error().Message());
      }
      if (listed == 0) out.push_back("  no range dels");
    }
  }
  if (t.HasRangeKeys()) {
    out.push_back(errors::Format("range keys: %s - %s",
                                 t.RangeKeyBounds().Smallest().Pretty(fmt_).c_str(),
                                 t.RangeKeyBounds().Largest().Pretty(fmt_).c_str()));
    if (scan_tables_) {
      int listed = 0;
      if (keyspan::FragmentIterator* it = iters.RangeKey(); it != nullptr) {
        keyspan::SpanResult s = it->First();
        for (; s && *s != nullptr; s = it->Next()) {
          if (listed == 10) {
            out.push_back(" ...");
            break;
          }
          std::string keys;
          for (const keyspan::Key& k : (*s)->keys) {
            if (!keys.empty()) keys += " ";
            keys += k.String();
          }
          out.push_back(errors::Format("  [%s, %s): {%s}", fmt_(*(*s)->start).c_str(),
                                       fmt_(*(*s)->end).c_str(), keys.c_str()));
          listed++;
        }
        if (!s) out.push_back("error scanning range keys: " + s.error().Message());
      }
      if (listed == 0) out.push_back("  no range keys");
    }
  }
  return out;
}

// Runs the builder in the order it depends on: rows, key positions, then the data. A failure to
// make the address comes back as text starting with "error: ", so a caller must not assume the
// string is an address.
std::string DBImpl::LSMViewURL() {
  CheckOpen();
  // Holds the tables that the builder points to. Being declared before b, it is released after it.
  std::shared_ptr<const manifest::Version> v = DebugCurrentVersion();
  LSMViewBuilder b(cmp, opts.comparer->FormatKey);
  b.InitLevels(*v);
  b.PopulateKeys();
  Result<std::string> url = lsmview::GenerateURL(b.Build(obj_provider.get(), new_iters));
  if (!url) return "error: " + url.error().Message();
  return *url;
}

}  // namespace varnel
