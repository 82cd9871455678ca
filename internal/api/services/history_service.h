// The history service: point-in-time reads and history pages through the authorising facade,
// and the rollback stream.
//
// Thread-safety: no mutable state; a rollback occupies its stream's thread until it ends.
#pragma once

#include <memory>

#include "internal/api/rpc/history_service.h"
#include "internal/authz/data.h"
#include "internal/rollback/service.h"
#include "platform/logging/log.h"

namespace korvane::services {

class HistoryService final : public rpc::HistoryServiceServer {
 public:
  // rollback must outlive the service; log may be nullptr.
  HistoryService(authz::Data data, rollback::Service* rollback,
                 std::shared_ptr<platform::logging::Logger> log)
      : data_(data), rollback_(rollback), log_(std::move(log)) {}

  rpc::StatusOr<v1::GetAtResponse> GetAt(rpc::CallContext& call,
                                         const v1::GetAtRequest& request) override;
  rpc::StatusOr<v1::ListHistoryResponse> ListHistory(
      rpc::CallContext& call, const v1::ListHistoryRequest& request) override;
  rpc::Status Rollback(rpc::CallContext& call, const v1::RollbackRequest& request,
                       rpc::ServerWriter<v1::RollbackProgress>& stream) override;

 private:
  const authz::Data data_;
  rollback::Service* const rollback_;
  const std::shared_ptr<platform::logging::Logger> log_;
};

}  // namespace korvane::services
