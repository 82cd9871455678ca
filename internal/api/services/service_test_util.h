// The services' test fixture: an engine, its token store, the authenticator, and a gRPC server
// over the method table the test fills, so each test calls its service as clients do.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/grpcapi/server.h"
#include "internal/api/rpc/method_table.h"
#include "internal/api/services/authenticator.h"
#include "internal/auth/token_store.h"
#include "internal/engine/engine_test_util.h"

namespace korvane::services::testing {

// The value of a trailing metadata entry of a finished call, empty when it has none.
inline std::string Trailer(const grpc::ClientContext& ctx, const std::string& key) {
  auto it = ctx.GetServerTrailingMetadata().find(key);
  if (it == ctx.GetServerTrailingMetadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

class ServiceFixture : public engine::testing::EngineFixture {
 protected:
  // Loads the token store and builds the gate and the authenticator; requests may be null.
  void SetUpTokens(metrics::Requests* requests = nullptr) {
    auto tokens = auth::Store::Load(db_.get());
    ASSERT_OK(tokens);
    tokens_ = std::move(*tokens);
    gate_ = std::make_unique<auth::Gate>(tokens_.get());
    authn_ = std::make_unique<Authenticator>(gate_.get(), requests);
  }
  // Serves the method table on a free loopback port; the channel reaches it.
  void StartServer() {
    auto server = grpcapi::Server::Start({&table_}, "127.0.0.1:0", authn_.get());
    ASSERT_OK(server);
    server_ = std::move(*server);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    tokens_.reset();
    EngineFixture::TearDown();
  }

  // A new token's text; its id is kept under its name in ids_.
  std::string Token(const std::string& name, pb::Role role, std::vector<pb::Grant> grants = {}) {
    auth::TokenSpec spec;
    spec.name = name;
    spec.role = role;
    spec.grants = std::move(grants);
    auto t = tokens_->CreateSpec(spec);
    EXPECT_OK(t);
    ids_[name] = t ? t->token.id() : "";
    return t ? t->text : "";
  }
  // A call's context, carrying the token when one is given.
  static std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (!token.empty()) ctx->AddMetadata("authorization", "Bearer " + token);
    return ctx;
  }

  std::unique_ptr<auth::Store> tokens_;
  std::unique_ptr<auth::Gate> gate_;
  std::unique_ptr<Authenticator> authn_;
  rpc::MethodTable table_;
  std::unique_ptr<grpcapi::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::map<std::string, std::string> ids_;
};

}  // namespace korvane::services::testing
