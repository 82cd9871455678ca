/*
 * Converts a store's settings to and from sectioned key=value text, validates a record, and
 * decides whether settings can open a store whose earlier text is at hand. ParseOptions is the one
 * scanner: it splits the text into comments, sections and keys and hands them to visitors, and
 * both Parse and CheckCompatibility supply a key visitor. Parse routes each key by section to a
 * helper that writes into the record, while values that must be combined wait in a ParseState
 * until the scan has succeeded. String is the writing side, so a key it emits has to be known to
 * the helper of that section. String and Validate expect a record already completed by
 * EnsureDefaults.
 */
#include "varnel/options_file.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/humanize/humanize.h"
#include "varnel/internal/testkeys/testkeys.h"
#include "varnel/options.h"
#include "varnel/picked_compaction.h"
#include "varnel/picker_options.h"

namespace varnel {

namespace errors = platform::errors;
using platform::Error;
using platform::Result;
using platform::Unexpected;

// ---------------------------------------------------------------------------------------------
// The scanner

namespace {

using platform::text::TrimSpace;

// The section name as it stands between the brackets, quotes included. ParseOptions presents such
// a section to visitors as "Options".
constexpr std::string_view kCFOptionsDefault = "CFOptions \"default\"";

}  // namespace

// Walks the text line by line and calls the matching visitor; a visitor left unset is skipped, and
// the first error a visitor returns ends the scan and is passed on unchanged. The views handed out
// point into the text, so a visitor that wants to keep a value must copy it. Keys that come before
// the first section header are reported with an empty section.
Error ParseOptions(std::string_view text, const OptionsVisitors& v) {
  std::string_view section;
  bool cf_default = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    size_t nl = text.find('\n', pos);
    // The range [start, end) includes the newline, so consecutive ranges cover the text without
    // gaps and a caller can cut or replace whole lines by offset. A last line without a newline
    // ends at the end of the text.
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    pos = end;
    std::string_view line = TrimSpace(text.substr(start, end - start));

    // Blank lines go to the comment visitor too. Testing for an empty line first is what makes
    // line[0] valid here and front() valid below.
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      if (v.comment) {
        if (Error err = v.comment(start, end, line); err) return err;
      }
      continue;
    }
    // The length test keeps a lone "[" from counting as both brackets; such a line falls through
    // to the key=value step and is refused there. "[]" is accepted and gives an empty section
    // name.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      cf_default = section == kCFOptionsDefault;
      // From here on, visitors can't tell this section from a real "Options" section, so neither
      // Parse nor CheckCompatibility needs a case for it.
      if (cf_default) section = "Options";
      if (v.section) {
        if (Error err = v.section(start, end, section); err) return err;
      }
      continue;
    }
    // Only the first '=' separates, so a value may contain more of them: "a=b=c" gives key "a" and
    // value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      std::string shown(line);
      // Keeps the message short: a line of 60 bytes is shown as its first 47 bytes plus "...", 50
      // in all, while a line of exactly 50 is shown whole.
      if (shown.size() > 50) shown = shown.substr(0, 47) + "...";
      return base::MarkCorruptionError(
          errors::New("invalid key=value syntax: " + platform::text::Quote(shown)));
    }
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // The two keys are renamed only inside the aliased section; elsewhere "comparator" and
    // "merge_operator" reach the visitor as written.
    if (cf_default) {
      if (key == "comparator") key = "comparer";
      if (key == "merge_operator") key = "merger";
    }
    if (v.key) {
      if (Error err = v.key(start, end, section, key, value); err) return err;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Text such as ParseDuration reads back; both sides must agree on the units.
std::string Duration(std::chrono::nanoseconds d) {
  return platform::text::FormatDuration(d.count());
}
const char* Bool(bool b) { return b ? "true" : "false"; }

// Builds the text in one string. Keys are indented by two spaces, which the scanner trims away
// again. Take moves the string out, so it has to be the last call.
class Writer {
 public:
  void Line(std::string_view s) { out_.append(s).push_back('\n'); }
  void Kv(std::string_view k, std::string_view v) {
    out_.append("  ").append(k).push_back('=');
    out_.append(v).push_back('\n');
  }
  void Int(std::string_view k, int64_t v) { Kv(k, std::to_string(v)); }
  void Uint(std::string_view k, uint64_t v) { Kv(k, std::to_string(v)); }
  // The attribute counts the implicit object as argument 1, which makes the format argument 3 and
  // the variable arguments start at 4. With it the compiler checks the arguments at each call.
  void Str(std::string_view k, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    Kv(k, errors::VFormat(format, args));
    va_end(args);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// Settings given as callables are asked once, now, and their current answer is written. The
// cleaner, comparer, merger and several callables are used without a null check, which is why the
// record has to be completed first. A key added here also needs a branch in the parser of its
// section, or Parse will reject the text as holding an unknown option unless a hook skips it.
std::string Options::String() const {
  Writer w;
  const auto& x = experimental;
  w.Line("[Version]");
  w.Kv("varnel_version", "0.1");
  w.Line("");
  w.Line("[Options]");
  w.Int("bytes_per_sync", bytes_per_sync);
  // A cache handed in by the caller determines the real capacity, whatever cache_size says.
  // Reading the text back puts the number into cache_size, since a cache object can't be recreated
  // from text.
  w.Int("cache_size", cache != nullptr ? cache->MaxSize() : cache_size);
  w.Kv("cleaner", cleaner->String());
  w.Uint("compaction_debt_concurrency", x.compaction_debt_concurrency);
  w.Str("compaction_garbage_fraction_for_max_concurrency", "%.2f",
        x.compaction_garbage_fraction_for_max_concurrency());
  w.Kv("comparer", comparer->Name);
  w.Kv("disable_wal", Bool(disable_wal));
  // Written only when true. A missing line leaves the callable of the record being parsed as it
  // was.
  if (x.disable_ingest_as_flushable && x.disable_ingest_as_flushable()) {
    w.Kv("disable_ingest_as_flushable", "true");
  }
  if (x.enable_columnar_blocks && x.enable_columnar_blocks()) {
    w.Kv("enable_columnar_blocks", "true");
  }
  w.Kv("flush_delay_delete_range", Duration(flush_delay_delete_range));
  w.Kv("flush_delay_range_key", Duration(flush_delay_range_key));
  w.Int("flush_split_bytes", flush_split_bytes);
  w.Uint("format_major_version", static_cast<uint64_t>(format_major_version));
  w.Kv("key_schema", key_schema);
  w.Int("l0_compaction_concurrency", x.l0_compaction_concurrency);
  w.Int("l0_compaction_file_threshold", l0_compaction_file_threshold);
  w.Int("l0_compaction_threshold", l0_compaction_threshold);
  w.Int("l0_stop_writes_threshold", l0_stop_writes_threshold);
  w.Int("lbase_max_bytes", lbase_max_bytes);
  // Left out at 10, which is also the field's initializer, so parsing into a fresh record restores
  // the same value.
  if (x.level_multiplier != 10) w.Int("level_multiplier", x.level_multiplier);
  // One call supplies both ends, so the two lines come from the same answer even if the callable's
  // result changes between calls. Parse joins them into one pair again.
  auto [lower, upper] = compaction_concurrency_range();
  w.Int("concurrent_compactions", lower);
  w.Int("max_concurrent_compactions", upper);
  w.Int("max_concurrent_downloads", max_concurrent_downloads());
  w.Int("max_manifest_file_size", max_manifest_file_size);
  w.Int("max_open_files", max_open_files);
  w.Uint("mem_table_size", mem_table_size);
  w.Int("mem_table_stop_writes_threshold", mem_table_stop_writes_threshold);
  // The name in the text differs from the field, target_byte_deletion_rate; the same holds for
  // table_cache_shards below, which is file_cache_shards. Renaming a field must leave these
  // strings alone.
  w.Int("min_deletion_rate", target_byte_deletion_rate);
  w.Uint("free_space_threshold_bytes", free_space_threshold_bytes);
  w.Kv("free_space_timeframe", Duration(free_space_timeframe));
  w.Str("obsolete_bytes_max_ratio", "%f", obsolete_bytes_max_ratio);
  w.Kv("obsolete_bytes_timeframe", Duration(obsolete_bytes_timeframe));
  w.Kv("merger", merger->Name);
  if (x.multi_level_compaction_heuristic != nullptr) {
    w.Kv("multilevel_compaction_heuristic", x.multi_level_compaction_heuristic->String());
  }
  w.Int("read_compaction_rate", x.read_compaction_rate);
  w.Int("read_sampling_multiplier", x.read_sampling_multiplier);
  w.Int("num_deletions_threshold", x.num_deletions_threshold);
  w.Str("deletion_size_ratio_threshold", "%f", x.deletion_size_ratio_threshold);
  w.Str("tombstone_dense_compaction_threshold", "%f", x.tombstone_dense_compaction_threshold);
  w.Kv("strict_wal_tail", "true");
  w.Int("table_cache_shards", x.file_cache_shards);
  w.Kv("validate_on_ingest", Bool(x.validate_on_ingest));
  w.Kv("wal_dir", wal_dir);
  w.Int("wal_bytes_per_sync", wal_bytes_per_sync);
  w.Int("secondary_cache_size_bytes", x.secondary_cache_size_bytes);
  w.Int("create_on_shared", static_cast<int64_t>(x.create_on_shared));
  if (private_.disable_delete_only_compactions) w.Kv("disable_delete_only_compactions", "true");
  if (private_.disable_elision_only_compactions) {
    w.Kv("disable_elision_only_compactions", "true");
  }
  if (private_.disable_lazy_combined_iteration) w.Kv("disable_lazy_combined_iteration", "true");

  // The policy is fetched once so that the section is consistent in itself. A disabled policy
  // leaves no section at all, and its other numbers are not recorded; Parse then installs the zero
  // policy.
  if (x.value_separation_policy) {
    ValueSeparationPolicy p = x.value_separation_policy();
    if (p.enabled) {
      w.Line("");
      w.Line("[Value Separation]");
      w.Kv("enabled", "true");
      w.Int("minimum_size", p.minimum_size);
      w.Int("max_blob_reference_depth", p.max_blob_reference_depth);
      w.Kv("rewrite_minimum_age", Duration(p.rewrite_minimum_age));
      w.Str("target_garbage_ratio", "%.2f", p.target_garbage_ratio);
    }
  }

  if (wal_failover != nullptr) {
    const wal::FailoverOptions& f = wal_failover->failover;
    w.Line("");
    w.Line("[WAL Failover]");
    w.Kv("secondary_dir", wal_failover->secondary.dirname);
    w.Kv("primary_dir_probe_interval", Duration(f.primary_dir_probe_interval));
    w.Kv("healthy_probe_latency_threshold", Duration(f.healthy_probe_latency_threshold));
    w.Kv("healthy_interval", Duration(f.healthy_interval));
    w.Kv("unhealthy_sampling_interval", Duration(f.unhealthy_sampling_interval));
    // Only the duration of the (duration, flag) pair is written. ParseWALFailoverKey rebuilds the
    // pair with the flag set to true.
    w.Kv("unhealthy_operation_latency_threshold",
         Duration(f.unhealthy_operation_latency_threshold
                      ? f.unhealthy_operation_latency_threshold().first
                      : std::chrono::nanoseconds{0}));
    w.Kv("elevated_write_stall_threshold_lag", Duration(f.elevated_write_stall_threshold_lag));
  }

  // The header is written as [Level "0"] to [Level "6"], the quoted form LevelOfSection accepts.
  // The target file size belongs to the record's own array but is written, and read back, in the
  // section of its level.
  for (int i = 0; i < kNumLevels; i++) {
    const LevelOptions& l = levels[i];
    w.Line("");
    w.Line(errors::Format("[Level \"%d\"]", i));
    w.Int("block_restart_interval", l.block_restart_interval);
    w.Int("block_size", l.block_size);
    w.Int("block_size_threshold", l.block_size_threshold);
    // The callable may be unset or may return null; both are written as "Snappy".
    const auto* profile = l.compression ? l.compression() : nullptr;
    w.Kv("compression", profile != nullptr ? profile->name : "Snappy");
    w.Kv("filter_policy", l.filter_policy != nullptr ? l.filter_policy->Name() : "none");
    w.Kv("filter_type", base::String(l.filter_type));
    w.Int("index_block_size", l.index_block_size);
    w.Int("target_file_size", target_file_sizes[i]);
  }
  return w.Take();
}

// ---------------------------------------------------------------------------------------------
// Value conversions

namespace {

// Reads a whole string as a signed decimal. from_chars takes no leading '+', so it is removed
// first. The syntax test comes before the range test because from_chars also runs past all digits
// of a number that is too large: "99999999999999999999" is reported as out of range, but
// "99999999999999999999x" as invalid syntax. Errors quote the input as given, with its '+'.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Unexpected(errors::Newf("parsing %s: invalid syntax", platform::text::Quote(s).c_str()));
  }
  if (ec == std::errc::result_out_of_range) {
    return Unexpected(
        errors::Newf("parsing %s: value out of range", platform::text::Quote(s).c_str()));
  }
  return v;
}

// Unlike ParseInt this refuses a leading '+', because from_chars does not take one; a '-' is
// refused as invalid syntax and never wraps to a large number.
Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || s[0] == '-' || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return Unexpected(errors::Newf("parsing %s: invalid syntax", platform::text::Quote(s).c_str()));
  }
  if (ec == std::errc::result_out_of_range) {
    return Unexpected(
        errors::Newf("parsing %s: value out of range", platform::text::Quote(s).c_str()));
  }
  return v;
}

// Accepts exactly these spellings; "yes", "on" or "tRUE" are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(errors::Newf("parsing %s: invalid syntax", platform::text::Quote(s).c_str()));
}

// Shared by both float widths so that the range is judged in the type of the field: "1e300" fits a
// double but is out of range for a float. Like ParseInt it removes one leading '+' and insists
// that the whole string is used.
template <class F>
Result<F> ParseFloating(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  F v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec == std::errc::invalid_argument || end != t.data() + t.size()) {
    return Unexpected(errors::Newf("parsing %s: invalid syntax", platform::text::Quote(s).c_str()));
  }
  if (ec == std::errc::result_out_of_range) {
    return Unexpected(
        errors::Newf("parsing %s: value out of range", platform::text::Quote(s).c_str()));
  }
  return v;
}

Result<double> ParseFloat(std::string_view s) { return ParseFloating<double>(s); }
Result<float> ParseFloat32(std::string_view s) { return ParseFloating<float>(s); }

// One or more decimal numbers, each with a unit out of ns, us (µs), ms, s, m and h, with an
// optional leading sign; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  auto bad = [&] {
    return Unexpected(errors::Newf("invalid duration %s", platform::text::Quote(s).c_str()));
  };
  // Parsing consumes t while s stays whole for the error message. The sign is taken once, in
  // front, and covers the sum: "-1m30s" is minus 90 seconds.
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // The only number allowed without a unit. It is tested after the sign is gone, so "+0" and "-0"
  // pass as well.
  if (t == "0") return std::chrono::nanoseconds{0};
  if (t.empty()) return bad();
  // Each round takes one number and its unit and adds the product in nanoseconds. "1m30s" adds 1 x
  // 60e9 and 30 x 1e9, giving 90e9; "1.5h" gives 5.4e12.
  long double total = 0;
  while (!t.empty()) {
    size_t i = 0;
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) i++;
    // No digits, or a dot alone, is not a number. Each round therefore consumes at least one
    // character, which keeps the loop finite.
    if (i == 0 || (i == 1 && t[0] == '.')) return bad();
    std::string number(t.substr(0, i));
    if (std::count(number.begin(), number.end(), '.') > 1) return bad();
    t.remove_prefix(i);
    size_t j = 0;
    while (j < t.size() && !((t[j] >= '0' && t[j] <= '9') || t[j] == '.')) j++;
    // The unit runs up to the next digit or dot, so "ms" is matched whole and never taken as "m"
    // followed by "s". A number at the end without a unit leaves an empty unit and is refused
    // below.
    std::string_view unit = t.substr(0, j);
    t.remove_prefix(j);
    long double scale;
    // The microsecond case also accepts two look-alike letters before the "s": the micro sign
    // U+00B5 and the Greek small mu U+03BC.
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return bad();
    }
    total += std::strtold(number.c_str(), nullptr) * scale;
  }
  // Checked before the conversion, because rounding a value outside the int64 range has no defined
  // result. The limit is about 292 years. Fractions round to the nearest nanosecond, so "1.5ns"
  // becomes 2.
  if (total > 9.223372036854775807e18L) return bad();
  auto n = static_cast<int64_t>(std::llroundl(total));
  return std::chrono::nanoseconds{neg ? -n : n};
}

// "varnel.internal.testkeys" and the default comparer are built in; others come from the hook.
// Absent result (nullptr) without error: the name is unknown and there is no hook.
Result<std::shared_ptr<const base::Comparer>> ResolveComparer(std::string_view name,
                                                              const ParseHooks* hooks) {
  if (name == base::DefaultComparer()->Name) return base::EnsureDefaults(nullptr);
  if (name == "varnel.internal.testkeys") {
    // An aliasing pointer with an empty owner: it refers to the built-in object but has no
    // reference count and never deletes it. The built-in merger and filter policy are wrapped the
    // same way further down.
    return std::shared_ptr<const base::Comparer>(std::shared_ptr<void>(), testkeys::Comparer());
  }
  // Built-in names are matched first, so a hook can't replace them. Callers must treat an error
  // and a null result differently: ParseOptionsKey ignores null, ParseKeySchema refuses it.
  if (hooks != nullptr && hooks->new_comparer) return hooks->new_comparer(name);
  return std::shared_ptr<const base::Comparer>();
}

// Bundle sizes the prefix-compressed key column can encode: powers of two up to 2^30.
bool ValidBundleSize(int64_t n) { return n > 0 && n <= (int64_t{1} << 30) && (n & (n - 1)) == 0; }

// The settings of one parse, gathered before they land in the record.
struct ParseState {
  Options* o;
  const ParseHooks* hooks;
  // Starts as the zero policy and is installed by Parse even when the text has no such section.
  ValueSeparationPolicy vsp;
  // Kept apart because the record holds one callable for both ends, the two lines may come in
  // either order, and one of them may be missing.
  std::optional<int64_t> lower_concurrency;
  std::optional<int64_t> upper_concurrency;
};

// One "Level N" section: the level, or an error for a name of that form that names none.
// nullopt: not a level section name.
std::optional<Result<int>> LevelOfSection(std::string_view section) {
  // Level, blanks, an optional quote, digits, an optional quote, blanks.
  const std::string s(section);
  // Space, or one of the control characters from tab to carriage return.
  auto is_blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view rest = section;
  bool ok = rest.starts_with("Level");
  // The steps below peel the name from the left: for "Level \"3\"" they remove "Level", the blank
  // and the quote, take "3" as the digits, then remove the closing quote. The quotes are optional
  // one by one, so "Level 3" is accepted as well.
  std::string_view digits_view;
  if (ok) {
    rest.remove_prefix(5);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    size_t n_digits = 0;
    while (n_digits < rest.size() && is_digit(rest[n_digits])) n_digits++;
    digits_view = rest.substr(0, n_digits);
    rest.remove_prefix(n_digits);
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    // At least one digit is needed and nothing may remain, which rejects "Level x" and "Level 3
    // 4".
    ok = n_digits > 0 && rest.empty();
  }
  if (!ok) {
    return Result<int>(
        Unexpected(errors::Newf("varnel: unknown section: %s", platform::text::Quote(s).c_str())));
  }
  const std::string digits(digits_view);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // A number too large for uint64 sets ec and gets the same message as "Level 7". Testing the
  // range before the cast lets callers index the level arrays without a further check.
  if (ec != std::errc() || n >= static_cast<uint64_t>(kNumLevels)) {
    return Result<int>(
        Unexpected(errors::Newf("varnel: level of section %s is not between 0 and %d",
                                platform::text::Quote(s).c_str(), kNumLevels - 1)));
  }
  return Result<int>(static_cast<int>(n));
}

// Gives the embedding program a chance to ignore a key, named as "Section.key"; without a hook, or
// when it returns false, the key is an error that ends the parse.
Error UnknownOption(const ParseHooks* hooks, std::string_view section, std::string_view key,
                    std::string_view value) {
  std::string qualified = std::string(section) + "." + std::string(key);
  if (hooks != nullptr && hooks->skip_unknown && hooks->skip_unknown(qualified, value)) return {};
  return errors::Newf("varnel: unknown option: %s", qualified.c_str());
}

// Passes a converted value to f only on success, so a line that fails to convert leaves its field
// as it was.
template <class T, class F>
Error Set(Result<T> r, F&& f) {
  if (!r) return r.error();
  f(*r);
  return {};
}

// Accepts a schema in three ways, in this order: a name the record already has, the
// "DefaultKeySchema(comparer,size)" form that is built here, or a name for the hook. If none
// applies, only the name is recorded and no error is returned. The name is stored first, so it
// stays in the record even when a later step fails.
Error ParseKeySchema(ParseState& st, std::string_view value) {
  Options& o = *st.o;
  o.key_schema = std::string(value);
  // A schema the caller registered beforehand wins over building one of the same name or asking
  // the hook.
  if (o.key_schemas.find(value) != o.key_schemas.end()) return {};
  constexpr std::string_view kPrefix = "DefaultKeySchema(";
  if (value.starts_with(kPrefix) && value.ends_with(")")) {
    std::string_view inner = value.substr(kPrefix.size(), value.size() - kPrefix.size() - 1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits on runs of commas, blanks and tabs, so "leveldb.BytewiseComparator,16" and
    // "leveldb.BytewiseComparator, 16" both give two fields. Empty fields are dropped.
    while (i < inner.size()) {
      while (i < inner.size() && (inner[i] == ',' || inner[i] == ' ' || inner[i] == '\t')) i++;
      size_t j = i;
      while (j < inner.size() && inner[j] != ',' && inner[j] != ' ' && inner[j] != '\t') j++;
      if (j > i) fields.push_back(inner.substr(i, j - i));
      i = j;
    }
    if (fields.size() != 2) {
      return errors::Newf("varnel: key schema %s needs a comparer and a bundle size",
                          platform::text::Quote(value).c_str());
    }
    auto cmp = ResolveComparer(fields[0], st.hooks);
    if (!cmp) return cmp.error();
    if (*cmp == nullptr) {
      return errors::Newf("varnel: unknown comparer %s in key schema %s",
                          platform::text::Quote(fields[0]).c_str(),
                          platform::text::Quote(value).c_str());
    }
    auto bundle = ParseInt(fields[1]);
    if (!bundle) return bundle.error();
    // Meets the precondition of MakeDefaultKeySchema and keeps the cast to int below from losing
    // bits. 16 passes, since 16 & 15 is 0; 12 fails, since 12 & 11 is 8.
    if (!ValidBundleSize(*bundle)) {
      return errors::Newf(
          "varnel: key schema %s: bundle size %lld is not a power of two from 1 to 2^30",
          platform::text::Quote(value).c_str(), static_cast<long long>(*bundle));
    }
    auto schema = MakeDefaultKeySchema(base::EnsureDefaults(*cmp), static_cast<int>(*bundle));
    // The schema's own name replaces the text of the line, which may have been spaced differently.
    // Both fields must hold the same name, because key_schema is looked up in key_schemas.
    o.key_schema = schema->name;
    o.key_schemas[schema->name] = std::move(schema);
    return {};
  }
  if (st.hooks != nullptr && st.hooks->new_key_schema) {
    auto schema = st.hooks->new_key_schema(value);
    if (!schema) return schema.error();
    o.key_schemas[std::string(value)] = std::move(*schema);
  }
  return {};
}

// Handles one line of the "Options" section. Most keys convert straight into their field; the two
// compaction limits only go into the ParseState. A repeated key overwrites the earlier value.
Error ParseOptionsKey(ParseState& st, std::string_view key, std::string_view value) {
  Options& o = *st.o;
  auto& x = o.experimental;
  const ParseHooks* hooks = st.hooks;
  auto int_into = [&](int64_t& field) {
    return Set(ParseInt(value), [&](int64_t v) { field = v; });
  };
  auto uint_into = [&](uint64_t& field) {
    return Set(ParseUint(value), [&](uint64_t v) { field = v; });
  };
  auto bool_into = [&](bool& field) { return Set(ParseBool(value), [&](bool v) { field = v; }); };
  auto dur_into = [&](std::chrono::nanoseconds& field) {
    return Set(ParseDuration(value), [&](std::chrono::nanoseconds v) { field = v; });
  };
  // Settings that are callables get one that returns the parsed constant. It captures the value by
  // copy, because it is called long after this function has returned.
  auto bool_func = [&](std::function<bool()>& field) {
    return Set(ParseBool(value), [&](bool v) { field = [v] { return v; }; });
  };

  if (key == "bytes_per_sync") return int_into(o.bytes_per_sync);
  if (key == "cache_size") return int_into(o.cache_size);
  // A name that is not built in is ignored when there is no hook, leaving the record's cleaner in
  // place. Comparer and merger lines behave the same way.
  if (key == "cleaner") {
    if (value == "delete") {
      o.cleaner = std::make_shared<base::DeleteCleaner>();
    } else if (value == "archive") {
      o.cleaner = std::make_shared<base::ArchiveCleaner>();
    } else if (hooks != nullptr && hooks->new_cleaner) {
      auto c = hooks->new_cleaner(value);
      if (!c) return c.error();
      o.cleaner = std::move(*c);
    }
    return {};
  }
  if (key == "compaction_debt_concurrency") return uint_into(x.compaction_debt_concurrency);
  if (key == "compaction_garbage_fraction_for_max_concurrency") {
    return Set(ParseFloat(value), [&](double v) {
      x.compaction_garbage_fraction_for_max_concurrency = [v] { return v; };
    });
  }
  if (key == "comparer") {
    auto c = ResolveComparer(value, hooks);
    if (!c) return c.error();
    if (*c != nullptr) o.comparer = std::move(*c);
    return {};
  }
  if (key == "disable_wal") return bool_into(o.disable_wal);
  if (key == "disable_ingest_as_flushable") return bool_func(x.disable_ingest_as_flushable);
  if (key == "enable_columnar_blocks") return bool_func(x.enable_columnar_blocks);
  if (key == "flush_delay_delete_range" || key == "delete_range_flush_delay") {
    return dur_into(o.flush_delay_delete_range);
  }
  if (key == "flush_delay_range_key") return dur_into(o.flush_delay_range_key);
  if (key == "flush_split_bytes") return int_into(o.flush_split_bytes);
  if (key == "format_major_version") {
    auto v = ParseUint(value);
    // Text that is not a number is treated as 0 and so fails the range test: "abc" is reported as
    // unsupported version 0.
    uint64_t n = v ? *v : 0;
    if (n < 1 || n > static_cast<uint64_t>(FormatMajorVersion::kNewest)) {
      return errors::Newf("unsupported format major version %llu",
                          static_cast<unsigned long long>(n));
    }
    o.format_major_version = static_cast<FormatMajorVersion>(n);
    return {};
  }
  if (key == "key_schema") return ParseKeySchema(st, value);
  if (key == "l0_compaction_concurrency") return int_into(x.l0_compaction_concurrency);
  if (key == "l0_compaction_file_threshold") return int_into(o.l0_compaction_file_threshold);
  if (key == "l0_compaction_threshold") return int_into(o.l0_compaction_threshold);
  if (key == "l0_stop_writes_threshold") return int_into(o.l0_stop_writes_threshold);
  if (key == "lbase_max_bytes") return int_into(o.lbase_max_bytes);
  if (key == "level_multiplier") return int_into(x.level_multiplier);
  if (key == "concurrent_compactions") {
    return Set(ParseInt(value), [&](int64_t v) { st.lower_concurrency = v; });
  }
  if (key == "max_concurrent_compactions") {
    return Set(ParseInt(value), [&](int64_t v) { st.upper_concurrency = v; });
  }
  if (key == "max_concurrent_downloads") {
    auto v = ParseInt(value);
    if (!v) return v.error();
    if (*v < 1) return errors::New("max_concurrent_downloads cannot be <= 0");
    // Copied into a local so that the callable holds the number itself and not a reference to the
    // parse result.
    int64_t n = *v;
    o.max_concurrent_downloads = [n] { return n; };
    return {};
  }
  if (key == "max_manifest_file_size") return int_into(o.max_manifest_file_size);
  if (key == "max_open_files") return int_into(o.max_open_files);
  if (key == "mem_table_size") return uint_into(o.mem_table_size);
  if (key == "mem_table_stop_writes_threshold") return int_into(o.mem_table_stop_writes_threshold);
  if (key == "min_deletion_rate") return int_into(o.target_byte_deletion_rate);
  if (key == "free_space_threshold_bytes") return uint_into(o.free_space_threshold_bytes);
  if (key == "free_space_timeframe") return dur_into(o.free_space_timeframe);
  if (key == "obsolete_bytes_max_ratio") {
    return Set(ParseFloat(value), [&](double v) { o.obsolete_bytes_max_ratio = v; });
  }
  if (key == "obsolete_bytes_timeframe") return dur_into(o.obsolete_bytes_timeframe);
  if (key == "merger") {
    // The word "nullptr" clears the operator, so completing the record afterwards installs the
    // default one.
    if (value == "nullptr") {
      o.merger = nullptr;
    } else if (value == base::DefaultMerger()->Name) {
      o.merger =
          std::shared_ptr<const base::Merger>(std::shared_ptr<void>(), base::DefaultMerger());
    } else if (hooks != nullptr && hooks->new_merger) {
      auto m = hooks->new_merger(value);
      if (!m) return m.error();
      o.merger = std::move(*m);
    }
    return {};
  }
  if (key == "multilevel_compaction_heuristic") {
    if (value == "none") {
      x.multi_level_compaction_heuristic = std::make_shared<NoMultiLevel>();
      return {};
    }
    // Blanks, tabs, parentheses and commas all separate, so "wamp(0.5, true)" yields "0.5" and
    // "true": the propensity and whether L0 is allowed. A bare "wamp" yields no fields and is
    // refused.
    if (value.starts_with("wamp")) {
      std::vector<std::string_view> fields;
      std::string_view rest = value.substr(4);
      size_t i = 0;
      auto sep = [](char c) { return c == ' ' || c == '\t' || c == '(' || c == ',' || c == ')'; };
      while (i < rest.size()) {
        while (i < rest.size() && sep(rest[i])) i++;
        size_t j = i;
        while (j < rest.size() && !sep(rest[j])) j++;
        if (j > i) fields.push_back(rest.substr(i, j - i));
        i = j;
      }
      // Puts the whole value in front of the cause, so the message shows the input as well as what
      // was wrong with it.
      auto wrap = [&](const Error& cause) {
        return errors::WrapWithMessage(cause, "unexpected wamp heuristic arguments: " +
                                                  std::string(value) + ": " + cause.Message());
      };
      if (fields.size() != 2) return wrap(errors::New("require 2 arguments"));
      auto propensity = ParseFloat(fields[0]);
      if (!propensity) return wrap(propensity.error());
      auto allow_l0 = ParseBool(fields[1]);
      if (!allow_l0) return wrap(allow_l0.error());
      x.multi_level_compaction_heuristic =
          std::make_shared<WriteAmpHeuristic>(*propensity, *allow_l0);
      return {};
    }
    return errors::Newf("unrecognized multilevel compaction heuristic: %s",
                        std::string(value).c_str());
  }
  if (key == "read_compaction_rate") return int_into(x.read_compaction_rate);
  if (key == "read_sampling_multiplier") return int_into(x.read_sampling_multiplier);
  if (key == "num_deletions_threshold") return int_into(x.num_deletions_threshold);
  if (key == "deletion_size_ratio_threshold") {
    return Set(ParseFloat32(value), [&](float v) { x.deletion_size_ratio_threshold = v; });
  }
  if (key == "tombstone_dense_compaction_threshold") {
    return Set(ParseFloat(value), [&](double v) { x.tombstone_dense_compaction_threshold = v; });
  }
  // There is no field behind this key. String always writes true, and a text that says false is
  // refused.
  if (key == "strict_wal_tail") {
    auto v = ParseBool(value);
    if (!v) return v.error();
    if (!*v)
      return errors::New("reading from versions with strict_wal_tail=false no longer supported");
    return {};
  }
  if (key == "table_cache_shards") return int_into(x.file_cache_shards);
  // The two accepted names have no effect on the record; they are checked only so that any other
  // format is refused.
  if (key == "table_format") {
    if (value == "leveldb" || value == "rocksdbv2") return {};
    return errors::Newf("varnel: unknown table format: %s", platform::text::Quote(value).c_str());
  }
  if (key == "validate_on_ingest") return bool_into(x.validate_on_ingest);
  if (key == "wal_dir") {
    o.wal_dir = std::string(value);
    return {};
  }
  if (key == "wal_bytes_per_sync") return int_into(o.wal_bytes_per_sync);
  if (key == "secondary_cache_size_bytes") return int_into(x.secondary_cache_size_bytes);
  if (key == "create_on_shared") {
    return Set(ParseInt(value), [&](int64_t v) {
      x.create_on_shared = static_cast<objstorage::remote::CreateOnSharedStrategy>(v);
    });
  }
  if (key == "disable_delete_only_compactions") {
    return bool_into(o.private_.disable_delete_only_compactions);
  }
  if (key == "disable_elision_only_compactions") {
    return bool_into(o.private_.disable_elision_only_compactions);
  }
  if (key == "disable_lazy_combined_iteration") {
    return bool_into(o.private_.disable_lazy_combined_iteration);
  }
  // Accepted with any value and without effect, so that a text holding these keys still parses
  // without a hook.
  if (key == "min_flush_rate" || key == "min_compaction_rate" || key == "max_writer_concurrency" ||
      key == "point_tombstone_weight" || key == "force_writer_parallelism" ||
      key == "l0_sublevel_compactions" || key == "table_property_collectors") {
    return {};
  }
  return UnknownOption(hooks, "Options", key, value);
}

// Collects into the ParseState instead of the record, because the record's setting is one callable
// that returns the whole policy.
Error ParseValueSeparationKey(ParseState& st, std::string_view key, std::string_view value) {
  ValueSeparationPolicy& p = st.vsp;
  if (key == "enabled") return Set(ParseBool(value), [&](bool v) { p.enabled = v; });
  if (key == "minimum_size") return Set(ParseInt(value), [&](int64_t v) { p.minimum_size = v; });
  if (key == "max_blob_reference_depth") {
    return Set(ParseInt(value), [&](int64_t v) { p.max_blob_reference_depth = v; });
  }
  if (key == "rewrite_minimum_age") {
    return Set(ParseDuration(value),
               [&](std::chrono::nanoseconds v) { p.rewrite_minimum_age = v; });
  }
  if (key == "target_garbage_ratio") {
    return Set(ParseFloat(value), [&](double v) { p.target_garbage_ratio = v; });
  }
  return UnknownOption(st.hooks, "Value Separation", key, value);
}

// Writes straight into the record's failover settings, which are held by a shared pointer: other
// holders of the same object see the changes.
Error ParseWALFailoverKey(ParseState& st, std::string_view key, std::string_view value) {
  Options& o = *st.o;
  // The first key of the section switches failover on by creating the settings. Settings that are
  // already there are kept and changed line by line.
  if (o.wal_failover == nullptr) o.wal_failover = std::make_shared<WALFailoverOptions>();
  wal::FailoverOptions& f = o.wal_failover->failover;
  auto dur_into = [&](std::chrono::nanoseconds& field) {
    return Set(ParseDuration(value), [&](std::chrono::nanoseconds v) { field = v; });
  };
  if (key == "secondary_dir") {
    // The text holds only a directory name, so the directory is placed on the default file system,
    // replacing any the record named before.
    o.wal_failover->secondary = wal::Dir{vfs::Default(), std::string(value)};
    return {};
  }
  if (key == "primary_dir_probe_interval") return dur_into(f.primary_dir_probe_interval);
  if (key == "healthy_probe_latency_threshold") return dur_into(f.healthy_probe_latency_threshold);
  if (key == "healthy_interval") return dur_into(f.healthy_interval);
  if (key == "unhealthy_sampling_interval") return dur_into(f.unhealthy_sampling_interval);
  if (key == "unhealthy_operation_latency_threshold") {
    return Set(ParseDuration(value), [&](std::chrono::nanoseconds v) {
      f.unhealthy_operation_latency_threshold = [v] {
        return std::pair<std::chrono::nanoseconds, bool>(v, true);
      };
    });
  }
  if (key == "elevated_write_stall_threshold_lag") {
    return dur_into(f.elevated_write_stall_threshold_lag);
  }
  return UnknownOption(st.hooks, "WAL Failover", key, value);
}

// The level must already be checked, as it indexes two arrays of the record. The section name is
// passed along only for the message about an unknown key.
Error ParseLevelKey(ParseState& st, std::string_view section, int level, std::string_view key,
                    std::string_view value) {
  Options& o = *st.o;
  LevelOptions& l = o.levels[level];
  auto int_into = [&](int64_t& field) {
    return Set(ParseInt(value), [&](int64_t v) { field = v; });
  };
  if (key == "block_restart_interval") return int_into(l.block_restart_interval);
  if (key == "block_size") {
    if (Error err = int_into(l.block_size); err) return err;
    // Completing a record stops the process over such a size; from a file it is an error.
    if (l.block_size > kMaxLevelBlockSize) {
      return errors::Newf("BlockSize %lld exceeds MaximumRestartOffset",
                          static_cast<long long>(l.block_size));
    }
    return {};
  }
  if (key == "block_size_threshold") return int_into(l.block_size_threshold);
  if (key == "compression") {
    std::string lower(value);
    // Profiles are looked up by lower-case name, so "Snappy" as String writes it is found. The
    // cast to unsigned char is required because tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto* profile = sstable::block::CompressionProfileByName(lower);
    if (profile == nullptr) {
      return errors::Newf("varnel: unknown compression: %s", platform::text::Quote(value).c_str());
    }
    l.compression = [profile] { return profile; };
    return {};
  }
  if (key == "filter_policy") {
    // The hook is asked for every name, "none" included, so it must be able to answer that one
    // too. Without a hook each name yields the no-filter policy.
    if (st.hooks != nullptr && st.hooks->new_filter_policy) {
      auto p = st.hooks->new_filter_policy(value);
      if (!p) return p.error();
      l.filter_policy = std::move(*p);
      return {};
    }
    l.filter_policy =
        std::shared_ptr<base::FilterPolicy>(std::shared_ptr<void>(), base::NoFilterPolicy());
    return {};
  }
  if (key == "filter_type") {
    if (value == "table") {
      l.filter_type = base::FilterType::kTableFilter;
      return {};
    }
    return errors::Newf("varnel: unknown filter type: %s", platform::text::Quote(value).c_str());
  }
  if (key == "index_block_size") return int_into(l.index_block_size);
  if (key == "target_file_size") return int_into(o.target_file_sizes[level]);
  return UnknownOption(st.hooks, section, key, value);
}

}  // namespace

// Only the key visitor is set, so comments are skipped and a section without keys is not checked
// at all, whatever its name. After the scan the gathered value separation and concurrency settings
// are turned into callables; if the scan fails, neither is installed. Defaults are not filled in
// here.
Error Options::Parse(std::string_view text, const ParseHooks* hooks) {
  ParseState st{this, hooks, {}, std::nullopt, std::nullopt};
  OptionsVisitors v;
  v.key = [&st](size_t, size_t, std::string_view section, std::string_view key,
                std::string_view value) -> Error {
    if (section == "Version") {
      if (key == "varnel_version") return {};
      return UnknownOption(st.hooks, section, key, value);
    }
    if (section == "Options") return ParseOptionsKey(st, key, value);
    if (section == "Value Separation") return ParseValueSeparationKey(st, key, value);
    if (section == "WAL Failover") return ParseWALFailoverKey(st, key, value);
    if (section.starts_with("Level ")) {
      // Dereferenced without a test because LevelOfSection returns a value on each of its paths.
      // Should it ever return nullopt, this line needs a check first.
      auto level = *LevelOfSection(section);
      if (!level) return level.error();
      return ParseLevelKey(st, section, *level, key, value);
    }
    // Asked here directly instead of through UnknownOption, because the message for an unknown
    // section names the section and the key separately.
    if (st.hooks != nullptr && st.hooks->skip_unknown &&
        st.hooks->skip_unknown(std::string(section) + "." + std::string(key), value)) {
      return {};
    }
    return errors::Newf("varnel: unknown section %s or key %s",
                        platform::text::Quote(section).c_str(), platform::text::Quote(key).c_str());
  };
  if (Error err = ParseOptions(text, v); err) return err;

  // Installed whether or not the text had a value separation section, so a policy the record held
  // before is replaced by the zero policy when the text has none.
  ValueSeparationPolicy vsp = st.vsp;
  experimental.value_separation_policy = [vsp] { return vsp; };
  // Without either line the record keeps its callable. A missing baseline counts as 1 and a
  // missing maximum as the baseline: only a maximum of 4 gives (1, 4), only a baseline of 3 gives
  // (3, 3). A baseline of 3 with a maximum of 2 is an error.
  if (st.lower_concurrency || st.upper_concurrency) {
    int64_t lower = st.lower_concurrency.value_or(1);
    if (lower <= 0) return errors::New("baseline_concurrent_compactions cannot be <= 0");
    int64_t upper = st.upper_concurrency.value_or(lower);
    if (upper < lower) {
      return errors::Newf("max_concurrent_compactions cannot be < %lld",
                          static_cast<long long>(lower));
    }
    compaction_concurrency_range = [lower, upper] {
      return std::pair<int64_t, int64_t>(lower, upper);
    };
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Validation and compatibility

namespace {

// Lets a recorded directory follow the store when it is moved, since it is resolved against the
// store's present location.
constexpr std::string_view kStorePath = "{store_path}";

// Replaces the placeholder only at the very start and adds no separator: for store "/data/s1",
// "{store_path}/wal" becomes "/data/s1/wal". Other paths, relative ones included, come back
// unchanged.
std::string Resolve(const std::string& store_dir, std::string_view dir) {
  if (dir.starts_with(kStorePath)) return store_dir + std::string(dir.substr(kStorePath.size()));
  return std::string(dir);
}

std::string Size(uint64_t n) { return humanize::ByteUnits.Uint64(n).text; }

}  // namespace

// extra_info is appended as it is; CheckWALDir starts it with a line break so that the settings
// appear below the sentence.
std::string MissingWALRecoveryDirError::Message() const {
  return "directory " + platform::text::Quote(dir) +
         " may contain relevant WALs but is not in WALRecoveryDirs" + extra_info;
}

// Gathers all complaints before returning, so that a caller can correct them in one go. Each rule
// must append its own line and must not return early.
Error Options::Validate() const {
  std::string buf;
  auto line = [&buf](std::string s) { buf += s + "\n"; };
  const auto& x = experimental;
  if (x.l0_compaction_concurrency < 1) {
    line(errors::Format("L0CompactionConcurrency (%lld) must be >= 1",
                        static_cast<long long>(x.l0_compaction_concurrency)));
  }
  if (l0_stop_writes_threshold < l0_compaction_threshold) {
    line(errors::Format("L0StopWritesThreshold (%lld) must be >= L0CompactionThreshold (%lld)",
                        static_cast<long long>(l0_stop_writes_threshold),
                        static_cast<long long>(l0_compaction_threshold)));
  }
  // The bound is exclusive: 4294967294 passes and 4294967295 does not. The lower bound in the next
  // rule is inclusive, so exactly 32768 passes.
  if (mem_table_size >= kMaxMemTableSize) {
    line(errors::Format("MemTableSize (%s) must be < %s", Size(mem_table_size).c_str(),
                        Size(kMaxMemTableSize).c_str()));
  }
  if (mem_table_size < kMinMemTableSize) {
    line(errors::Format("MemTableSize (%s) must be >= %s", Size(mem_table_size).c_str(),
                        Size(kMinMemTableSize).c_str()));
  }
  if (mem_table_stop_writes_threshold < 2) {
    line(errors::Format("MemTableStopWritesThreshold (%lld) must be >= 2",
                        static_cast<long long>(mem_table_stop_writes_threshold)));
  }
  // Compared as numbers because the record can hold a value cast from any integer, including ones
  // that name no version.
  const uint64_t fmv = static_cast<uint64_t>(format_major_version);
  constexpr uint64_t kLo = static_cast<uint64_t>(FormatMajorVersion::kMinSupported);
  constexpr uint64_t kHi = static_cast<uint64_t>(FormatMajorVersion::kNewest);
  if (fmv < kLo || fmv > kHi) {
    line(errors::Format("FormatMajorVersion (%llu) must be between %llu and %llu",
                        static_cast<unsigned long long>(fmv), static_cast<unsigned long long>(kLo),
                        static_cast<unsigned long long>(kHi)));
  }
  constexpr uint64_t kShared = static_cast<uint64_t>(FormatMajorVersion::kVirtualTables);
  if (x.create_on_shared != objstorage::remote::CreateOnSharedStrategy::kNone && fmv < kShared) {
    line(errors::Format(
        "FormatMajorVersion (%llu) when CreateOnShared is set must be at least %llu",
        static_cast<unsigned long long>(fmv), static_cast<unsigned long long>(kShared)));
  }
  // With schemas registered but no name chosen, both this line and the next can be reported, since
  // the empty name is then looked up as well.
  if (!key_schemas.empty() && key_schema.empty()) line("KeySchemas is set but KeySchema is not");
  if (!key_schemas.empty() && key_schemas.find(key_schema) == key_schemas.end()) {
    line("KeySchema " + platform::text::Quote(key_schema) + " not found in KeySchemas");
  }
  // The callable is asked once, so the rules below judge a single answer. Answers it gives later
  // are not checked here. The limits apply only while the policy is enabled.
  ValueSeparationPolicy p =
      x.value_separation_policy ? x.value_separation_policy() : ValueSeparationPolicy{};
  if (p.enabled && p.minimum_size <= 0) {
    line(errors::Format("ValueSeparationPolicy.MinimumSize (%lld) must be > 0",
                        static_cast<long long>(p.minimum_size)));
  }
  if (p.enabled && p.max_blob_reference_depth <= 0) {
    line(errors::Format("ValueSeparationPolicy.MaxBlobReferenceDepth (%lld) must be > 0",
                        static_cast<long long>(p.max_blob_reference_depth)));
  }
  if (buf.empty()) return {};
  return errors::New(std::move(buf));
}

// Compares resolved names as plain text, in the order log directory, failover secondary, recovery
// directories. Nothing is normalized, so "/data/s1" and "/data/s1/" count as different
// directories. The context only serves as the heading of the details in the error.
Error Options::CheckWALDir(const std::string& store_dir, std::string_view recorded,
                           std::string_view context) const {
  std::string dir = recorded.empty() ? store_dir : Resolve(store_dir, recorded);
  bool covered = false;
  // An empty wal_dir stands for the store directory. Once wal_dir names another place, the store
  // directory itself is no longer covered: a store that used to log there opens only if the
  // directory is also listed for recovery or is the secondary.
  if (wal_dir.empty()) {
    covered = dir == store_dir;
  } else {
    covered = dir == Resolve(store_dir, wal_dir);
  }
  if (!covered && wal_failover != nullptr) {
    covered = dir == Resolve(store_dir, wal_failover->secondary.dirname);
  }
  // The test at the head skips the whole list when an earlier setting already matched; without it
  // the assignment would overwrite that match.
  for (const wal::Dir& d : wal_recovery_dirs) {
    if (covered) break;
    covered = dir == Resolve(store_dir, d.dirname);
  }
  if (covered) return {};
  // Being allowed to miss the directory counts as success; without a logger it passes silently.
  if (unsafe.allow_missing_wal_dirs) {
    if (logger != nullptr) {
      logger->Infof(
          "directory %s may contain relevant WALs but is not in WALRecoveryDirs "
          "(AllowMissingWALDirs enabled)",
          platform::text::Quote(recorded).c_str());
    }
    return {};
  }
  // Attached as a detail so that a caller can read the directory from the error without taking the
  // message apart. The text lists each setting consulted, unresolved and quoted, to show which one
  // has to change.
  auto e = std::make_shared<MissingWALRecoveryDirError>();
  e->dir = dir;
  e->extra_info = "\n  " + std::string(context) + "\n";
  e->extra_info += "  o.WALDir: " + platform::text::Quote(wal_dir) + "\n";
  if (wal_failover != nullptr) {
    e->extra_info += "  o.WALFailover.Secondary.Dirname: " +
                     platform::text::Quote(wal_failover->secondary.dirname) + "\n";
  }
  e->extra_info += errors::Format("  o.WALRecoveryDirs: %zu", wal_recovery_dirs.size());
  for (const wal::Dir& d : wal_recovery_dirs) {
    e->extra_info += "\n    " + platform::text::Quote(d.dirname);
  }
  return errors::WithDetail(errors::New(e->Message()), e);
}

// Uses the scanner directly instead of Parse, so it needs no hooks and unknown sections or keys
// don't matter. A malformed line still fails the check. The comparer must be set, as its name is
// read without a null test.
Error Options::CheckCompatibility(const std::string& store_dir, std::string_view text) const {
  std::optional<std::string> recorded_wal_dir;
  OptionsVisitors v;
  v.key = [&](size_t, size_t, std::string_view section, std::string_view key,
              std::string_view value) -> Error {
    if (section == "Options") {
      if (key == "comparer") {
        if (value != comparer->Name) {
          return errors::Newf("varnel: comparer name from file %s != comparer name from options %s",
                              platform::text::Quote(value).c_str(),
                              platform::text::Quote(comparer->Name).c_str());
        }
      } else if (key == "merger") {
        // No merger counts as the empty name, so a recorded name then fails to match. A recorded
        // "nullptr" is compatible with any merger.
        const std::string name = merger != nullptr ? merger->Name : "";
        if (value != "nullptr" && value != name) {
          return errors::Newf("varnel: merger name from file %s != merger name from options %s",
                              platform::text::Quote(value).c_str(),
                              platform::text::Quote(name).c_str());
        }
      } else if (key == "wal_dir") {
        recorded_wal_dir = std::string(value);
      }
    } else if (section == "WAL Failover" && key == "secondary_dir") {
      // Checked at once, and a failure ends the scan. The primary directory can't be judged until
      // the end, because a missing line has a meaning of its own.
      return CheckWALDir(store_dir, value, "WALFailover.Secondary changed from previous options");
    }
    return {};
  };
  if (Error err = ParseOptions(text, v); err) return err;
  // A text without a wal_dir line is treated like one with an empty value: the logs were in the
  // store directory, and that directory must still be covered.
  return CheckWALDir(store_dir, recorded_wal_dir.value_or(""),
                     "WALDir changed from previous options");
}

}  // namespace varnel
