// The rollback service: puts records back to their state at a past time, one record, every
// player collection of one player, or every record of a collection that changed since then.
//
// Each record is planned under its lock by the record engine and, when applying, written as a
// one-write transaction through the transaction coordinator expecting the planned version, so
// a writer racing the rollback turns into VERSION_MISMATCH and the record is planned again (at
// most 8 attempts). A rollback is an ordinary write: it leaves history and can be rolled back.
// Without apply the run is a dry run that only reports.
//
// Progress goes to the caller's send in reports of at most 100 records, at least once a second
// while records come, and a final report with done set.
//
// Thread-safety: Run may be called from any number of threads at once; each run executes on
// its caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/engine/engine.h"
#include "korvane/v1/data.pb.h"
#include "korvane/v1/history.pb.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::rollback {

namespace pb = ::korvane::v1;
using platform::Error;

// What the service needs of the transaction coordinator: one transaction, written as actor.
// Refusals are dberr errors (VERSION_MISMATCH, BUSY, PLAYER_NOT_LOADED and PLAYER_ONLINE are
// retried).
class Coordinator {
 public:
  virtual ~Coordinator() = default;
  [[nodiscard]] virtual Error TransactBy(const engine::Actor& actor,
                                         const pb::TransactRequest& request) = 0;
};

class Service {
 public:
  using Send = std::function<Error(const pb::RollbackProgress&)>;

  // eng and coord must outlive the service; log may be null.
  Service(engine::Engine* eng, Coordinator* coord, std::shared_ptr<platform::logging::Logger> log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs one request. A bad request is refused (INVALID_OPERATION or the validation error of
  // a field or player) before anything is sent. A failed write of one record is counted and
  // reported, and the run goes on; a planning failure, a done context, an enumeration error or
  // an error of send ends it with that error.
  [[nodiscard]] Error Run(const platform::sync::Context& ctx, const engine::Actor& actor,
                          const pb::RollbackRequest& request, const Send& send);

  // For tests: the wall clock (Unix ms) that to_time is checked against, and the monotonic
  // clock of the report interval.
  void SetClocks(std::function<int64_t()> now_ms,
                 std::function<platform::sync::Clock::time_point()> mono);

 private:
  struct Outcome;
  using Visit = std::function<Error(const pb::RecordRef&)>;
  using Targets = std::function<Error(const Visit&)>;

  platform::Result<Targets> TargetsOf(const pb::RollbackRequest& request);
  Outcome One(const platform::sync::Context& ctx, const engine::Actor& actor,
              const pb::RecordRef& ref, const pb::RollbackRequest& request);
  Error Write(const engine::Actor& actor, const engine::RollbackPlan& plan);

  engine::Engine* const eng_;
  Coordinator* const coord_;
  std::shared_ptr<platform::logging::Logger> log_;
  std::function<int64_t()> now_ms_;
  std::function<platform::sync::Clock::time_point()> mono_;
};

// Whether a failed rollback write is worth planning again.
bool Retryable(const Error& err);
// The text a record's report carries for a failed write.
std::string ErrorMessage(const Error& err);
// "ns.collection player 8-4-4-4-12" or "ns.collection id".
std::string Describe(const pb::RecordRef& ref);

}  // namespace korvane::rollback
