// The record engine over a crash loop's store, as each child and each check opens it.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/storage/db.h"

namespace bench {

struct OpenEngine {
  std::unique_ptr<korvane::storage::DB> db;
  std::unique_ptr<korvane::catalog::Catalog> cat;
  std::unique_ptr<korvane::engine::Engine> eng;
};

// Opens the store in dir with collections of namespace "crash" (name, kind) ensured; false,
// with a line on stderr, when a step fails.
inline bool OpenCrashEngine(
    const std::string& dir,
    std::initializer_list<std::pair<const char*, korvane::v1::CollectionKind>> collections,
    OpenEngine* o) {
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
    if (!o->cat->Ensure("crash", name, kind, nullptr)) return false;
  }
  o->eng = std::make_unique<korvane::engine::Engine>(o->db.get(), o->cat.get());
  return true;
}

}  // namespace bench
