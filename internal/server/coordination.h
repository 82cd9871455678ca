// The transaction coordinator as the lease service and the rollback service reach it: each of
// them names only the part it needs, so neither depends on the coordinator itself.
#pragma once

#include "internal/api/services/lease_service.h"
#include "internal/coord/coordinator.h"
#include "internal/rollback/service.h"

namespace korvane::server {

// The owners' answers to PREPARE events and the outcome look-up of the lease service.
class PrepareAnswersOf final : public services::PrepareAnswers {
 public:
  // c must outlive the adapter.
  explicit PrepareAnswersOf(coord::Coordinator* c) : c_(c) {}
  void Prepared(std::string_view token_id, const v1::PreparedRequest& answer) override {
    c_->Prepared(token_id, answer);
  }
  platform::Result<v1::GetTransactionOutcomeResponse> Outcome(
      std::string_view transaction_id, std::string_view prepare_id) override {
    return c_->Outcome(transaction_id, prepare_id);
  }

 private:
  coord::Coordinator* const c_;
};

// A rollback's writes go through the coordinator, so that an online player's owner agrees.
class RollbackWritesOf final : public rollback::Coordinator {
 public:
  // c must outlive the adapter.
  explicit RollbackWritesOf(coord::Coordinator* c) : c_(c) {}
  [[nodiscard]] platform::Error TransactBy(const engine::Actor& actor,
                                           const v1::TransactRequest& request) override {
    auto r = c_->TransactBy(actor, request);
    return r ? platform::Error() : r.error();
  }

 private:
  coord::Coordinator* const c_;
};

}  // namespace korvane::server
