// The record engine over a crash loop's store, as each child and each check opens it.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"

namespace bench {

struct OpenEngine {
  std::unique_ptr<korvane::storage::DB> db;
  std::unique_ptr<korvane::catalog::Catalog> cat;
  std::unique_ptr<korvane::lease::Manager> leases;
  std::unique_ptr<korvane::index::Manager> indexes;
  std::vector<korvane::index::IndexPtr> unbuilt;  // what the index manager's load reported
  std::unique_ptr<korvane::engine::Engine> eng;

  // Stops the engine's builds and closes the store; false, with a line on stderr, when the
  // close fails.
  bool Close() {
    if (eng) eng->Stop();
    eng.reset();
    indexes.reset();
    leases.reset();
    cat.reset();
    if (db == nullptr) return true;
    platform::Error err = db->Close();
    db.reset();
    if (err) fprintf(stderr, "close: %s\n", err.Message().c_str());
    return !err;
  }
};

struct CrashEngineOptions {
  bool leases = false;   // a lease manager guards the player collections
  bool indexes = false;  // an index manager keeps the collections' indexes
  // The lease manager's wall clock; absent: the system's.
  std::function<korvane::lease::WallClock::time_point()> lease_now;
  // The engine's options; its lease and index managers are the ones above.
  korvane::engine::Options engine;
};

// Opens the store in dir with collections of namespace "crash" (name, kind) ensured and, with
// the options, a lease manager and an index manager loaded from the store; the index builds
// the load reported are not started. False, with a line on stderr, when a step fails.
inline bool OpenCrashEngine(
    const std::string& dir,
    std::initializer_list<std::pair<const char*, korvane::v1::CollectionKind>> collections,
    OpenEngine* o, const CrashEngineOptions& opts = {}) {
  auto db = korvane::storage::DB::Open(dir, {});
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return false;
  }
  o->db = std::move(*db);
  auto cat = korvane::catalog::Catalog::Load(o->db.get());
  if (!cat) {
    fprintf(stderr, "catalog: %s\n", cat.error().Message().c_str());
    return false;
  }
  o->cat = std::move(*cat);
  for (const auto& [name, kind] : collections) {
    if (auto e = o->cat->Ensure("crash", name, kind, nullptr); !e) {
      fprintf(stderr, "ensure %s: %s\n", name, e.error().Message().c_str());
      return false;
    }
  }
  if (opts.leases) {
    korvane::lease::Options lo;
    lo.now = opts.lease_now;
    auto m = korvane::lease::Manager::Load(o->db.get(), std::move(lo));
    if (!m) {
      fprintf(stderr, "leases: %s\n", m.error().Message().c_str());
      return false;
    }
    o->leases = std::move(*m);
  }
  if (opts.indexes) {
    auto m = korvane::index::Manager::Load(o->db.get(), *o->cat, nullptr);
    if (!m) {
      fprintf(stderr, "indexes: %s\n", m.error().Message().c_str());
      return false;
    }
    o->indexes = std::move(m->manager);
    o->unbuilt = std::move(m->unbuilt);
  }
  korvane::engine::Options eo = opts.engine;
  eo.leases = o->leases.get();
  eo.indexes = o->indexes.get();
  auto eng = korvane::engine::Engine::Open(o->db.get(), o->cat.get(), std::move(eo));
  if (!eng) {
    fprintf(stderr, "engine: %s\n", eng.error().Message().c_str());
    return false;
  }
  o->eng = std::move(*eng);
  return true;
}

}  // namespace bench
