// Server side of the admin service: tokens, player erasure and backups.
//
// AdminServiceServer is the interface an implementation derives from; every method
// that it does not override answers code 12 "method NAME not implemented".
// RegisterAdminServiceServer hands an implementation to a registrar.
#pragma once

#include <memory>

#include "internal/api/wire/method_table.h"
#include "korvane/v1/admin.pb.h"

namespace korvane::wire {

// Methods are called concurrently from the transports' threads.
class AdminServiceServer : public Service {
 public:
  static constexpr std::string_view kServiceName = "korvane.v1.AdminService";

  virtual StatusOr<v1::CreateTokenResponse> CreateToken(CallContext& call,
                                                        const v1::CreateTokenRequest& request);
  virtual StatusOr<v1::ListTokensResponse> ListTokens(CallContext& call,
                                                      const v1::ListTokensRequest& request);
  virtual StatusOr<v1::RevokeTokenResponse> RevokeToken(CallContext& call,
                                                        const v1::RevokeTokenRequest& request);
  virtual StatusOr<v1::PurgePlayerResponse> PurgePlayer(CallContext& call,
                                                        const v1::PurgePlayerRequest& request);
  virtual StatusOr<v1::CreateBackupResponse> CreateBackup(CallContext& call,
                                                          const v1::CreateBackupRequest& request);
  virtual StatusOr<v1::ListBackupsResponse> ListBackups(CallContext& call,
                                                        const v1::ListBackupsRequest& request);
  virtual StatusOr<v1::GetBackupStatusResponse> GetBackupStatus(
      CallContext& call, const v1::GetBackupStatusRequest& request);
};

// Unary methods and streams in schema order; metadata "korvane/v1/admin.proto".
const ServiceDesc& AdminServiceDesc();

void RegisterAdminServiceServer(ServiceRegistrar& registrar,
                                std::shared_ptr<AdminServiceServer> impl);

}  // namespace korvane::wire
