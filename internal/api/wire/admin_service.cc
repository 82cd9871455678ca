/*
 * Supplies the fallback behaviour of the admin service and the table through which a registrar
 * reaches it. Each method here returns an "unimplemented" error under its own name, so an
 * implementation overrides just the calls it supports. AdminServiceDesc pairs method names with
 * member pointers, and RegisterAdminServiceServer passes that table on together with the
 * implementation.
 */
#include "internal/api/wire/admin_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::wire {

// The parameters stay unnamed because neither the call nor the request is read; the error is
// wrapped in std::unexpected to become the failed side of StatusOr.
StatusOr<v1::CreateTokenResponse> AdminServiceServer::CreateToken(CallContext&,
                                                                  const v1::CreateTokenRequest&) {
  return std::unexpected(Unimplemented("CreateToken"));
}

StatusOr<v1::ListTokensResponse> AdminServiceServer::ListTokens(CallContext&,
                                                                const v1::ListTokensRequest&) {
  return std::unexpected(Unimplemented("ListTokens"));
}

StatusOr<v1::RevokeTokenResponse> AdminServiceServer::RevokeToken(CallContext&,
                                                                  const v1::RevokeTokenRequest&) {
  return std::unexpected(Unimplemented("RevokeToken"));
}

StatusOr<v1::PurgePlayerResponse> AdminServiceServer::PurgePlayer(CallContext&,
                                                                  const v1::PurgePlayerRequest&) {
  return std::unexpected(Unimplemented("PurgePlayer"));
}

StatusOr<v1::CreateBackupResponse> AdminServiceServer::CreateBackup(
    CallContext&, const v1::CreateBackupRequest&) {
  return std::unexpected(Unimplemented("CreateBackup"));
}

StatusOr<v1::ListBackupsResponse> AdminServiceServer::ListBackups(CallContext&,
                                                                  const v1::ListBackupsRequest&) {
  return std::unexpected(Unimplemented("ListBackups"));
}

StatusOr<v1::GetBackupStatusResponse> AdminServiceServer::GetBackupStatus(
    CallContext&, const v1::GetBackupStatusRequest&) {
  return std::unexpected(Unimplemented("GetBackupStatus"));
}

const ServiceDesc& AdminServiceDesc() {
  // Built once, on the first call; C++ makes that initialization thread-safe. The pointers name
  // virtual methods, so a call through one lands in the derived class's override.
  static const ServiceDesc desc{
      .service_name = AdminServiceServer::kServiceName,
      .methods =
          {
              UnaryMethod<&AdminServiceServer::CreateToken>("CreateToken"),
              UnaryMethod<&AdminServiceServer::ListTokens>("ListTokens"),
              UnaryMethod<&AdminServiceServer::RevokeToken>("RevokeToken"),
              UnaryMethod<&AdminServiceServer::PurgePlayer>("PurgePlayer"),
              UnaryMethod<&AdminServiceServer::CreateBackup>("CreateBackup"),
              UnaryMethod<&AdminServiceServer::ListBackups>("ListBackups"),
              UnaryMethod<&AdminServiceServer::GetBackupStatus>("GetBackupStatus"),
          },
      .streams = {},
      .metadata = "korvane/v1/admin.proto",
  };
  return desc;
}

// The implementation is moved into the registrar, so a caller that wants to use it later must keep
// its own shared_ptr.
void RegisterAdminServiceServer(ServiceRegistrar& registrar,
                                std::shared_ptr<AdminServiceServer> impl) {
  registrar.RegisterService(AdminServiceDesc(), std::move(impl));
}

}  // namespace korvane::wire
