// The transaction coordinator: transactions that touch the data of online players, agreed with
// the game servers that own those players before the engine commits them.
//
// While a player is online, the server holding the player's lease keeps that player's data in
// memory. A transaction write may carry owner operations, the change as the owner should apply
// it. For each such write of an online player the coordinator sends a PREPARE event to the
// owner's lease stream, waits up to the prepare timeout for every asked owner to answer, builds
// the final transaction from the answers (the owner's operations, epoch and, optionally, the
// version it based them on), runs it in the engine and sends every asked owner an OUTCOME
// event. Writes for offline players run their plain operations and nobody is asked.
//
// Lock order, outermost first: the coordinator's lock of the transaction id, then the engine's
// locks. No engine lock is held while an attempt waits for answers, so owners can answer (and
// write) meanwhile; the wait runs on the caller's thread.
//
// Decisions of finished attempts are answered by Outcome for 120 s after they were made, then
// from the engine's stored transaction. They are forgotten lazily: Outcome treats an older
// decision as absent, and every new decision first drops the expired ones, oldest first, so
// the map holds at most the decisions of the last 120 s.
//
// Thread-safety: every public member may be called from any number of threads at once.
// Prepared and Outcome never block on an attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/lease/manager.h"
#include "korvane/v1/lease.pb.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::coord {

namespace pb = ::korvane::v1;
using platform::Error;
using platform::Result;

inline constexpr std::chrono::seconds kPrepareTimeout{2};
inline constexpr std::chrono::seconds kDecisionTTL{120};
inline constexpr int kMaxAttempts = 3;

class Coordinator {
 public:
  // eng and leases must outlive the coordinator. Without leases every transaction goes to the
  // engine unchanged. log may be null. time measures the prepare timeout and the age of
  // decisions.
  Coordinator(engine::Engine* eng, lease::Manager* leases,
              std::shared_ptr<platform::logging::Logger> log,
              std::chrono::milliseconds prepare_timeout = kPrepareTimeout,
              platform::sync::TimeSource* time = platform::sync::TimeSource::Real());
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Refusals: those of the engine's TransactBy; of a write of an online player, numbered with
  // it, OWNER_UNAVAILABLE (the owner's server has no open stream or did not answer within the
  // prepare timeout) and the owner's refusal under the reason it gave (REFUSED_BY_OWNER when it
  // gave none). Nothing is written when a round is refused.
  Result<engine::TransactResult> TransactBy(const engine::Actor& actor,
                                            const pb::TransactRequest& req);
  Result<engine::TransactResult> Transact(const pb::TransactRequest& req) {
    return TransactBy(engine::Actor{}, req);
  }

  // An owner's answer to a PREPARE, from the caller with token_id. Answers of no running
  // attempt, for a write the attempt did not ask that holder about, from a token the holder
  // does not belong to, or beyond one per asked holder are dropped.
  void Prepared(std::string_view token_id, const pb::PreparedRequest& answer);

  // PENDING while an attempt with prepare_id runs, then its decision; afterwards COMMITTED when
  // the engine stored the transaction under prepare_id, else ABORTED. No refusals.
  Result<pb::GetTransactionOutcomeResponse> Outcome(std::string_view transaction_id,
                                                    std::string_view prepare_id);

 private:
  struct Round;
  struct Decision {
    bool committed = false;
    std::vector<uint64_t> versions;
    platform::sync::Clock::time_point at;
  };
  struct IDLock {
    std::mutex mu;
    int users = 0;  // guarded by mu_
  };
  class IDGuard;

  Result<engine::TransactResult> RunRound(const engine::Actor& actor,
                                          const pb::TransactRequest& req);
  Error Abort(const std::shared_ptr<Round>& r, const pb::TransactRequest& req, Error err);
  void Decide(const std::shared_ptr<Round>& r, const pb::TransactRequest& req, bool committed,
              std::vector<uint64_t> versions);

  engine::Engine* const eng_;
  lease::Manager* const leases_;
  const std::shared_ptr<platform::logging::Logger> log_;
  const std::chrono::milliseconds prepare_timeout_;
  platform::sync::TimeSource* const time_;

  platform::sync::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Round>> running_;
  std::unordered_map<std::string, Decision> decided_;
  std::deque<std::pair<platform::sync::Clock::time_point, std::string>> decided_order_;
  std::unordered_map<std::string, std::unique_ptr<IDLock>> locks_;
};

// 16 bytes from the secure random source; a failing source stops the process.
std::string RandomID();

}  // namespace korvane::coord
