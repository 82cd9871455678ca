// The storage layer's views of the engine's metrics, as pure functions of one picture.
#pragma once

#include <string>

#include "internal/storage/db.h"

namespace varnel {
struct Metrics;
}

namespace korvane::storage {

// The block cache's figures (negative ones as 0), the compaction debt, and the WAL sync
// histogram as per-bucket counts: one entry per bucket whose cumulative count grows, then the
// syncs above the last bound under the longest duration.
Stats StatsOf(const varnel::Metrics& m);

// "wal fsyncs: N, mean D, p50 <= D, ...", the cumulative bucket lines up to the first that
// holds every sync, the log writer's samples, then the engine's own report.
std::string MetricsTextOf(const varnel::Metrics& m);

}  // namespace korvane::storage
