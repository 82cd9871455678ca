/*
 * Supplies the history service's fallback answers and the descriptor by which a registrar reaches
 * an implementation. The descriptor ties each method name to a pointer to a virtual member, so a
 * call through it lands in the derived class's override, or in the default here when there is
 * none.
 */
#include "internal/api/wire/history_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::wire {

StatusOr<v1::GetAtResponse> HistoryServiceServer::GetAt(CallContext&, const v1::GetAtRequest&) {
  return std::unexpected(Unimplemented("GetAt"));
}

StatusOr<v1::ListHistoryResponse> HistoryServiceServer::ListHistory(CallContext&,
                                                                    const v1::ListHistoryRequest&) {
  return std::unexpected(Unimplemented("ListHistory"));
}

// Returns a plain Status because messages would go through the writer; the default leaves the
// writer untouched, so no message precedes the error.
Status HistoryServiceServer::Rollback(CallContext&, const v1::RollbackRequest&,
                                      ServerWriter<v1::RollbackProgress>&) {
  return Unimplemented("Rollback");
}

const ServiceDesc& HistoryServiceDesc() {
  // Built once, on the first call, and kept until the program exits, so the returned reference
  // stays valid.
  static const ServiceDesc desc{
      .service_name = HistoryServiceServer::kServiceName,
      .methods =
          {
              UnaryMethod<&HistoryServiceServer::GetAt>("GetAt"),
              UnaryMethod<&HistoryServiceServer::ListHistory>("ListHistory"),
          },
      .streams =
          {
              ServerStreamMethod<&HistoryServiceServer::Rollback>("Rollback"),
          },
      .metadata = "korvane/v1/history.proto",
  };
  return desc;
}

void RegisterHistoryServiceServer(ServiceRegistrar& registrar,
                                  std::shared_ptr<HistoryServiceServer> impl) {
  registrar.RegisterService(HistoryServiceDesc(), std::move(impl));
}

}  // namespace korvane::wire
