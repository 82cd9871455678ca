// The purge mode of the kill -9 loop. Each cycle's child opens a fresh store with three player
// collections (an indexed score, a large field for some players) and a global one, and prepares
// six victims: every batch call writes each victim's record in every player collection (so each
// record has one history entry per call), records of eight keepers, and a global record keyed
// with a victim's bytes. It prints every keeper and global write it was told of, then every
// change-log entry that is not a victim's. Then it purges the victims one after another, while
// two threads keep writing keepers, printing a line before and after each purge; it is killed
// at a random moment of the purges or a little after them. The purges go through the admin
// service with a backup manager, so the backups' purge list sits beside the store.
//
// The parent reopens the store and checks each victim: one whose purge never began is wholly
// there; one whose purge began has each record wholly there (the record at its version with
// every history entry) or wholly gone, and the purge mark as soon as anything is gone; one
// whose purge returned is gone. Every victim with anything gone is on the purge list. A purge that
// was cut short is run again and must find exactly the records left, after which nothing in the
// store but the mark, the change log's deletions and the global records refers to the victim. Every
// acknowledged keeper or global write is there at its version or later, and every printed change
// keeps its number and its record.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/kill_child.h"
#include "internal/api/services/services.h"
#include "internal/backup/admin.h"
#include "internal/backup/manager.h"
#include "internal/backup/purge_list.h"
#include "internal/catalog/catalog.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/keys/keys.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"

namespace {

namespace pb = korvane::v1;
namespace keys = korvane::keys;
using korvane::engine::Actor;
using korvane::engine::ApplyWrite;
using korvane::engine::Engine;

constexpr int kVictims = 6;
constexpr int kKeepers = 8;
constexpr int kCalls = 120;  // history entries of every victim record
constexpr int kColls = 3;
const char* const kCollNames[kColls] = {"a", "b", "c"};

void Line(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// Sixteen printable bytes, so that the same text is also a global record's id.
std::string Key(char kind, int n) {
  char buf[17];
  snprintf(buf, sizeof buf, "%c%015d", kind, n);
  return std::string(buf, 16);
}

pb::RecordRef Ref(const std::string& coll, const std::string& key) {
  pb::RecordRef r;
  r.set_namespace_("crash");
  r.set_collection(coll);
  if (coll == "g") {
    r.set_id(key);
  } else {
    r.set_player(key);
  }
  return r;
}

korvane::record::Operations SetV(int64_t v, size_t blob) {
  korvane::record::Operations ops;
  pb::Operation* op = ops.Add();
  op->set_field("v");
  op->mutable_set()->set_long_value(v);
  if (blob > 0) {
    op = ops.Add();
    op->set_field("blob");
    op->mutable_set()->set_string_value(std::string(blob, static_cast<char>('a' + v % 26)));
  }
  return ops;
}

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct Opened {
  std::unique_ptr<korvane::storage::DB> db;
  std::unique_ptr<korvane::catalog::Catalog> cat;
  std::unique_ptr<korvane::lease::Manager> leases;
  std::unique_ptr<korvane::index::Manager> idx;
  std::unique_ptr<Engine> eng;

  bool Close() {
    if (eng) eng->Stop();
    eng.reset();
    idx.reset();
    leases.reset();
    cat.reset();
    platform::Error err = db ? db->Close() : platform::Error();
    db.reset();
    if (err) fprintf(stderr, "close: %s\n", err.Message().c_str());
    return !err;
  }
};

// Opens the store with the collections, leases and indexes, and builds the score indexes to
// the end.
bool Open(const std::string& dir, Opened* o) {
  auto fail = [](const char* what, const platform::Error& err) {
    fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return false;
  };
  auto db = korvane::storage::DB::Open(dir, {});
  if (!db) return fail("open", db.error());
  o->db = std::move(*db);
  auto cat = korvane::catalog::Catalog::Load(o->db.get());
  if (!cat) return fail("catalog", cat.error());
  o->cat = std::move(*cat);
  pb::Schema s;
  for (auto [name, type] : {std::pair{"score", pb::FIELD_TYPE_LONG},
                            {"v", pb::FIELD_TYPE_LONG},
                            {"blob", pb::FIELD_TYPE_STRING}}) {
    pb::FieldSchema* f = s.add_fields();
    f->set_name(name);
    f->set_type(type);
    f->set_indexed(std::string_view(name) == "score");
  }
  for (const char* name : kCollNames) {
    if (auto e = o->cat->Ensure("crash", name, pb::COLLECTION_KIND_PLAYER, &s); !e) {
      return fail("ensure", e.error());
    }
  }
  if (auto e = o->cat->Ensure("crash", "g", pb::COLLECTION_KIND_GLOBAL, nullptr); !e) {
    return fail("ensure", e.error());
  }
  auto leases = korvane::lease::Manager::Load(o->db.get(), {});
  if (!leases) return fail("leases", leases.error());
  o->leases = std::move(*leases);
  auto idx = korvane::index::Manager::Load(o->db.get(), *o->cat, nullptr);
  if (!idx) return fail("indexes", idx.error());
  o->idx = std::move(idx->manager);
  auto eng =
      Engine::Open(o->db.get(), o->cat.get(), {.leases = o->leases.get(), .indexes = o->idx.get()});
  if (!eng) return fail("engine", eng.error());
  o->eng = std::move(*eng);
  for (const auto& i : idx->unbuilt) {
    for (const auto& c : o->cat->List("")) {
      if (c->NamespaceID == i->Id().NamespaceID && c->ID == i->Id().CollectionID) {
        o->eng->BuildIndexes(c, {i}, nullptr);
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const char* name : kCollNames) {
    for (;;) {
      auto col = o->cat->Lookup("crash", name);
      auto i = col ? o->idx->Get(*col, "score") : nullptr;
      if (i != nullptr && i->Ready()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        fprintf(stderr, "the index of %s is not ready after 60 s\n", name);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

std::string BackupsDir(const std::string& store_dir) { return store_dir + ".backups"; }

[[noreturn]] void Child(const std::string& dir, int out) {
  Opened o;
  if (!Open(dir, &o)) _exit(4);
  Engine* eng = o.eng.get();
  for (int call = 0; call < kCalls; call++) {
    std::vector<ApplyWrite> ws;
    std::vector<std::string> acked;  // the line of each write, empty for a victim's
    for (int v = 0; v < kVictims; v++) {
      for (const char* coll : kCollNames) {
        ApplyWrite w;
        w.ref = Ref(coll, Key('v', v));
        // Two victims have a large field in one collection.
        w.ops = SetV(call, v < 2 && coll[0] == 'a' ? 700 : 0);
        pb::Operation* score = w.ops.Add();
        score->set_field("score");
        score->mutable_set()->set_long_value(call * 10 + v);
        ws.push_back(std::move(w));
        acked.emplace_back();
      }
    }
    for (const char* coll : kCollNames) {
      ApplyWrite w;
      w.ref = Ref(coll, Key('k', call % kKeepers));
      w.ops = SetV(call, 0);
      ws.push_back(std::move(w));
      acked.push_back(std::string("w ") + coll + " " + std::to_string(call % kKeepers));
    }
    ApplyWrite g;
    g.ref = Ref("g", Key('v', call % kVictims));
    g.ops = SetV(call, 0);
    ws.push_back(std::move(g));
    acked.push_back("w g " + std::to_string(call % kVictims));
    // A token of its own per call: every call is a history entry of its own.
    auto outs = eng->ApplyMany(Actor{"prep" + std::to_string(call), "prep"}, std::move(ws));
    if (!outs) _exit(5);
    std::string lines;
    for (size_t i = 0; i < acked.size(); i++) {
      if (!(*outs)[i].result) _exit(6);
      if (acked[i].empty()) continue;
      lines += acked[i] + " " + std::to_string((*outs)[i].result->version) + " " +
               std::to_string(call) + "\n";
    }
    Line(out, lines);
  }
  // The changes that every purge must leave alone, with their numbers.
  std::string lines;
  for (uint64_t after = 0;;) {
    auto evs = eng->ChangesAfter(after, 1000);
    if (!evs) _exit(7);
    if (evs->empty()) break;
    for (const pb::ChangeEvent& ev : *evs) {
      after = ev.sequence();
      const std::string key = ev.ref().has_player() ? ev.ref().player() : ev.ref().id();
      if (ev.ref().has_player() && key[0] == 'v') continue;
      lines += "c " + std::to_string(ev.sequence()) + " " + ev.ref().collection() + " " + key +
               " " + std::to_string(ev.version()) + "\n";
      if (lines.size() > 3000) {
        Line(out, lines);
        lines.clear();
      }
    }
  }
  Line(out, lines + "prepared\n");

  const int64_t start = NowUs();
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; t++) {
    ts.emplace_back([&, t] {
      for (int64_t i = kCalls;; i++) {
        const char* coll = kCollNames[i % kColls];
        const int k = static_cast<int>(t + 2 * (i % (kKeepers / 2)));
        auto r = eng->Apply(Ref(coll, Key('k', k)), SetV(i, 0), 0, std::nullopt);
        if (!r) _exit(8);
        Line(out, std::string("w ") + coll + " " + std::to_string(k) + " " +
                      std::to_string(r->version) + " " + std::to_string(i) + "\n");
      }
    });
  }
  // Through the admin service, with the backups' purge list beside the store, as a server
  // runs them.
  korvane::config::BackupConfig bcfg;
  bcfg.dir = BackupsDir(dir);
  bcfg.keep = 3;
  auto manager = korvane::backup::Manager::New(
      o.db.get(), dir, "crash", std::make_shared<platform::logging::Recorder>(), bcfg);
  if (!manager) _exit(10);
  korvane::backup::AdminBackups backups(manager->get());
  korvane::services::AdminService admin(nullptr, eng, &backups, nullptr);
  for (int v = 0; v < kVictims; v++) {
    Line(out, "purging " + std::to_string(v) + "\n");
    korvane::rpc::CallContext call;
    pb::PurgePlayerRequest req;
    req.set_player(Key('v', v));
    auto r = admin.PurgePlayer(call, req);
    if (!r.has_value()) _exit(9);
    Line(out, "purged " + std::to_string(v) + " " + std::to_string(r->records()) + "\n");
  }
  Line(out, "purges done " + std::to_string(NowUs() - start) + "\n");
  for (;;) pause();
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The checks of one reopened store.
class Checker {
 public:
  Checker(Opened& o, int cycle) : o_(o), cycle_(cycle) {}

  int64_t bad = 0;

  void Bad(const std::string& what) {
    if (bad++ < 10) fprintf(stderr, "cycle %d: %s\n", cycle_, what.c_str());
  }

  // Each record of the victim: 1 wholly there, 0 wholly gone, -1 neither.
  std::vector<int> Records(const std::string& victim) {
    std::vector<int> out;
    for (const char* coll : kCollNames) {
      auto col = o_.cat->Lookup("crash", coll);
      std::string prefix = keys::HistoryPrefix(col->NamespaceID, col->ID, victim);
      auto hist = o_.db->Scan(prefix, keys::PrefixEnd(prefix), 0);
      auto rec = o_.eng->Get(Ref(coll, victim));
      if (!hist || !rec) {
        Bad("read the victim's records");
        out.push_back(-1);
        continue;
      }
      if (rec->has_value() && (*rec)->version() == kCalls && hist->size() == kCalls) {
        out.push_back(1);
      } else if (!rec->has_value() && hist->empty()) {
        out.push_back(0);
      } else {
        out.push_back(-1);
      }
    }
    return out;
  }

  bool Marked(const std::string& victim) {
    auto v = o_.db->Get(korvane::engine::PurgedKey(victim));
    return v && v->has_value();
  }

  // Keys or values that still name the victim, but for the change log, the mark and the
  // global records keyed with the same bytes.
  int64_t Remnants(const std::string& victim) {
    auto g = o_.cat->Lookup("crash", "g");
    std::string g_ids;
    keys::PutUint32(g_ids, g->NamespaceID);
    keys::PutUint32(g_ids, g->ID);
    auto all = o_.db->Scan(std::nullopt, std::nullopt, 0);
    if (!all) return -1;
    int64_t n = 0;
    for (const auto& kv : *all) {
      if (kv.key[0] == keys::kChanges || kv.key == korvane::engine::PurgedKey(victim)) continue;
      if (!Contains(kv.key, victim) && !Contains(kv.value, victim)) continue;
      if (Contains(kv.key, g_ids + victim) ||
          Contains(kv.key, g_ids + std::string("\x00\x10", 2) + victim)) {
        continue;
      }
      n++;
    }
    return n;
  }

  // Every change of the log by number: (collection, key, version, deleted).
  std::map<uint64_t, std::tuple<std::string, std::string, uint64_t, bool>> Changes() {
    std::map<uint64_t, std::tuple<std::string, std::string, uint64_t, bool>> out;
    for (uint64_t after = 0;;) {
      auto evs = o_.eng->ChangesAfter(after, 1000);
      if (!evs) {
        Bad("read the change log: " + evs.error().Message());
        return out;
      }
      if (evs->empty()) return out;
      for (const pb::ChangeEvent& ev : *evs) {
        after = ev.sequence();
        out[ev.sequence()] = {ev.ref().collection(),
                              ev.ref().has_player() ? ev.ref().player() : ev.ref().id(),
                              ev.version(), ev.deleted()};
      }
    }
  }

 private:
  Opened& o_;
  int cycle_;
};

}  // namespace

int PurgeCrashLoop(const std::string& dir, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  int64_t span_us = 3000000;  // until a child reports how long its purges took
  int64_t killed_before = 0, killed_during = 0, killed_after = 0;
  int64_t whole = 0, part = 0, gone_unfinished = 0, purged = 0, reruns = 0, writes_checked = 0,
          changes_checked = 0, bad = 0;
  for (int c = 0; c < cycles && bad == 0; c++) {
    std::string cdir = dir + "/store";
    std::filesystem::remove_all(cdir);
    std::filesystem::remove_all(BackupsDir(cdir));
    std::filesystem::create_directories(cdir);
    std::string printed;
    auto delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(span_us * 11 / 10 + 1));
    if (!RunChildAndKill([&](int fd) { Child(cdir, fd); }, delay, c, printed, "prepared\n")) {
      return 1;
    }
    if (printed.find("prepared\n") == std::string::npos) {
      fprintf(stderr, "cycle %d: the child did not prepare:\n%s\n", c, printed.c_str());
      return 1;
    }
    // What the child said: purge states per victim, acknowledged writes, kept changes.
    std::vector<int> state(kVictims, 0);  // 0 not begun, 1 begun, 2 returned
    std::map<std::pair<std::string, std::string>, std::pair<uint64_t, int64_t>> acked;
    std::vector<std::tuple<uint64_t, std::string, std::string, uint64_t>> kept;
    bool done = false;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string word;
      l >> word;
      if (word == "purging" || word == "purged") {
        int v;
        l >> v;
        state[v] = word == "purging" ? 1 : 2;
      } else if (word == "w") {
        std::string coll;
        int k;
        uint64_t version;
        int64_t value;
        l >> coll >> k >> version >> value;
        std::string key = Key(coll == "g" ? 'v' : 'k', k);
        auto& a = acked[{coll, key}];
        if (version > a.first) a = {version, value};
      } else if (word == "c") {
        uint64_t seq, version;
        std::string coll, key;
        l >> seq >> coll >> key >> version;
        kept.emplace_back(seq, coll, key, version);
      } else if (word == "purges") {
        done = true;
        long long us;
        if (sscanf(line.c_str(), "purges done %lld", &us) == 1 && span_us == 3000000) span_us = us;
      }
    }
    (done ? killed_after : state[0] == 0 ? killed_before : killed_during)++;

    // The list alone must name every victim whose erasure reached the disk: a restore after
    // the loss of the data directory has nothing else.
    auto list =
        korvane::backup::ReadPurgeList(BackupsDir(cdir) + "/" + korvane::backup::kPurgeListFile);
    Opened o;
    if (!Open(cdir, &o)) return 1;
    Checker ck(o, c);
    for (int v = 0; v < kVictims; v++) {
      const std::string victim = Key('v', v);
      std::vector<int> recs = ck.Records(victim);
      const int there = static_cast<int>(std::count(recs.begin(), recs.end(), 1));
      const int gone = static_cast<int>(std::count(recs.begin(), recs.end(), 0));
      const std::string who = "victim " + std::to_string(v);
      if (there + gone != kColls) ck.Bad(who + ": a record is neither whole nor gone");
      if (gone > 0 && !ck.Marked(victim)) ck.Bad(who + ": erased without its purge mark");
      if (gone > 0 && !(list && list->contains(korvane::jsonvalue::FormatUUID(victim)))) {
        ck.Bad(who + ": erased, but not on the backups' purge list");
      }
      if (state[v] == 0) {
        if (there != kColls || ck.Marked(victim)) ck.Bad(who + ": changed with no purge begun");
        whole++;
        continue;
      }
      if (state[v] == 2 && gone != kColls) ck.Bad(who + ": the purge returned, yet records remain");
      if (state[v] == 2) {
        purged++;
      } else if (gone == kColls) {
        gone_unfinished++;
      } else if (gone > 0) {
        part++;
      } else {
        whole++;
      }
      // Run again, it finishes the purge and finds exactly what was left.
      korvane::engine::PurgeResult r = o.eng->PurgePlayer(victim);
      reruns++;
      if (r.err) {
        ck.Bad(who + ": run again: " + r.err.Message());
        continue;
      }
      if (r.records != static_cast<uint32_t>(there)) {
        ck.Bad(who + ": run again, it erased " + std::to_string(r.records) + " records, not " +
               std::to_string(there));
      }
      recs = ck.Records(victim);
      if (std::count(recs.begin(), recs.end(), 0) != kColls)
        ck.Bad(who + ": not gone when run again");
      if (int64_t n = ck.Remnants(victim); n != 0) {
        ck.Bad(who + ": " + std::to_string(n) + " keys still name it");
      }
    }
    auto changes = ck.Changes();
    for (const auto& [seq, ch] : changes) {
      const auto& [coll, key, version, deleted] = ch;
      if (coll != "g" && key[0] == 'v' && state[key.back() - '0'] != 0 && !deleted) {
        ck.Bad("a change of a purged victim is left: " + std::to_string(seq));
      }
    }
    for (const auto& [seq, coll, key, version] : kept) {
      changes_checked++;
      auto it = changes.find(seq);
      if (it == changes.end() || std::get<0>(it->second) != coll ||
          std::get<1>(it->second) != key || std::get<2>(it->second) != version) {
        ck.Bad("change " + std::to_string(seq) + " of " + coll + " " + key + " is lost or moved");
      }
    }
    for (const auto& [ref, want] : acked) {
      writes_checked++;
      auto got = o.eng->Get(Ref(ref.first, ref.second));
      if (!got || !got->has_value() || (*got)->version() < want.first ||
          ((*got)->version() == want.first &&
           (*got)->fields().at("v").long_value() != want.second)) {
        ck.Bad("the acknowledged write of " + ref.first + " " + ref.second + " at version " +
               std::to_string(want.first) + " is lost");
      }
    }
    bad += ck.bad;
    if (!o.Close()) return 1;
    if ((c + 1) % 25 == 0) {
      fprintf(stderr,
              "crash_loop: %d cycles, victims whole %lld, partly erased %lld, purged %lld\n", c + 1,
              static_cast<long long>(whole), static_cast<long long>(part),
              static_cast<long long>(purged));
    }
  }
  auto ll = [](int64_t v) { return static_cast<long long>(v); };
  printf(
      "purge: cycles %d, seed %llu, killed before the first purge %lld, during a purge %lld, "
      "after the purges %lld; victims found whole %lld, partly erased %lld, erased but "
      "unfinished %lld, purged %lld; purges run again %lld; acknowledged writes checked %lld, "
      "kept changes checked %lld; faults %lld\n",
      cycles, static_cast<unsigned long long>(seed), ll(killed_before), ll(killed_during),
      ll(killed_after), ll(whole), ll(part), ll(gone_unfinished), ll(purged), ll(reruns),
      ll(writes_checked), ll(changes_checked), ll(bad));
  return bad > 0 ? 1 : 0;
}
