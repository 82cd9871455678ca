// How the stress program reads a store back: every visible key in order, with its value.
#pragma once

#include <functional>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/db.h"
#include "varnel/internal/base/merger.h"

namespace stress {

// Calls fn with each visible key of db and its value, in key order, through one iterator.
// merger is the store's.
[[nodiscard]] platform::Error ScanStore(
    varnel::DB* db, const varnel::base::Merger* merger,
    const std::function<void(std::string_view key, std::string_view value)>& fn);

}  // namespace stress
