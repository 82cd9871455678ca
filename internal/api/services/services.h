// The server, message and admin services: the public description of the server, publish and
// subscribe between game servers, and the administration of tokens and backups.
//
// Thread-safety: no mutable state but the wire port, which is atomic; handlers run on any
// number of transport threads at once, a subscription on its stream's thread for its lifetime.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/rpc/admin_service.h"
#include "internal/api/rpc/message_service.h"
#include "internal/api/rpc/server_service.h"
#include "internal/auth/token_store.h"
#include "internal/engine/engine.h"
#include "internal/pubsub/broker.h"
#include "platform/logging/log.h"

namespace korvane::services {

using Log = std::shared_ptr<platform::logging::Logger>;

class ServerService final : public rpc::ServerServiceServer {
 public:
  ServerService(std::string instance_id, std::string version, std::string commit)
      : instance_id_(std::move(instance_id)),
        version_(std::move(version)),
        commit_(std::move(commit)) {}
  // The wire listener's TCP port, once it listens.
  void SetWirePort(uint32_t port) { wire_port_.store(port, std::memory_order_relaxed); }

  rpc::StatusOr<v1::GetInfoResponse> GetInfo(rpc::CallContext& call,
                                             const v1::GetInfoRequest& request) override;

 private:
  const std::string instance_id_, version_, commit_;
  // Relaxed: a port read alone, ordering nothing else.
  std::atomic<uint32_t> wire_port_{0};
};

class MessageService final : public rpc::MessageServiceServer {
 public:
  // broker and tokens must outlive the service.
  MessageService(pubsub::Broker* broker, const auth::Store* tokens, Log log)
      : broker_(broker), tokens_(tokens), log_(std::move(log)) {}
  // How often a subscription asks whether its token still exists; for tests.
  void SetTick(std::chrono::milliseconds tick) { tick_ = tick; }

  rpc::StatusOr<v1::PublishResponse> Publish(rpc::CallContext& call,
                                             const v1::PublishRequest& request) override;
  rpc::Status Subscribe(rpc::CallContext& call, const v1::SubscribeRequest& request,
                        rpc::ServerWriter<v1::ChannelMessage>& stream) override;

 private:
  pubsub::Broker* const broker_;
  const auth::Store* const tokens_;
  const Log log_;
  std::chrono::milliseconds tick_{5000};
};

// What the backup manager offers the admin service.
class Backups {
 public:
  virtual ~Backups() = default;
  virtual platform::Result<v1::Backup> Create(const platform::sync::Context& ctx) = 0;
  virtual platform::Result<std::vector<v1::Backup>> List(const platform::sync::Context& ctx) = 0;
  // Before the erasure: the player goes on the purge list, durably, so that no crash between
  // the erasure and the list can let a restore bring the player back. An entry for a player
  // whose erasure then fails is harmless: a restore erases nothing that is not there.
  [[nodiscard]] virtual platform::Error Purging(const std::string& player) = 0;
  // After the erasure: the list takes the erasure's time from the store and is uploaded.
  [[nodiscard]] virtual platform::Error Purged(const std::string& player) = 0;
  virtual v1::BackupStatus Status() = 0;
};

class AdminService final : public rpc::AdminServiceServer {
 public:
  // tokens and engine must outlive the service; backups may be nullptr (not configured).
  AdminService(auth::Store* tokens, engine::Engine* engine, Backups* backups, Log log)
      : tokens_(tokens), engine_(engine), backups_(backups), log_(std::move(log)) {}

  rpc::StatusOr<v1::CreateTokenResponse> CreateToken(
      rpc::CallContext& call, const v1::CreateTokenRequest& request) override;
  rpc::StatusOr<v1::ListTokensResponse> ListTokens(rpc::CallContext& call,
                                                   const v1::ListTokensRequest& request) override;
  rpc::StatusOr<v1::RevokeTokenResponse> RevokeToken(
      rpc::CallContext& call, const v1::RevokeTokenRequest& request) override;
  // With backups configured, puts the player on the backups' purge list, erases the player,
  // then brings the list up to date. A list that cannot take the player stops the erasure; a
  // failure after it fails the call although the data is already gone.
  rpc::StatusOr<v1::PurgePlayerResponse> PurgePlayer(
      rpc::CallContext& call, const v1::PurgePlayerRequest& request) override;
  rpc::StatusOr<v1::CreateBackupResponse> CreateBackup(
      rpc::CallContext& call, const v1::CreateBackupRequest& request) override;
  rpc::StatusOr<v1::ListBackupsResponse> ListBackups(
      rpc::CallContext& call, const v1::ListBackupsRequest& request) override;
  rpc::StatusOr<v1::GetBackupStatusResponse> GetBackupStatus(
      rpc::CallContext& call, const v1::GetBackupStatusRequest& request) override;

 private:
  auth::Store* const tokens_;
  engine::Engine* const engine_;
  Backups* const backups_;
  const Log log_;
};

}  // namespace korvane::services
