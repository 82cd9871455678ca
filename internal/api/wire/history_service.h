// Server side of the history service: past reads, history pages and rollbacks.
//
// HistoryServiceServer is the interface an implementation derives from; every method
// that it does not override answers code 12 "method NAME not implemented".
// RegisterHistoryServiceServer hands an implementation to a registrar.
#pragma once

#include <memory>

#include "internal/api/wire/method_table.h"
#include "korvane/v1/history.pb.h"

namespace korvane::wire {

// Methods are called concurrently from the transports' threads.
class HistoryServiceServer : public Service {
 public:
  static constexpr std::string_view kServiceName = "korvane.v1.HistoryService";

  virtual StatusOr<v1::GetAtResponse> GetAt(CallContext& call, const v1::GetAtRequest& request);
  virtual StatusOr<v1::ListHistoryResponse> ListHistory(CallContext& call,
                                                        const v1::ListHistoryRequest& request);
  virtual Status Rollback(CallContext& call, const v1::RollbackRequest& request,
                          ServerWriter<v1::RollbackProgress>& stream);
};

// Unary methods and streams in schema order; metadata "korvane/v1/history.proto".
const ServiceDesc& HistoryServiceDesc();

void RegisterHistoryServiceServer(ServiceRegistrar& registrar,
                                  std::shared_ptr<HistoryServiceServer> impl);

}  // namespace korvane::wire
