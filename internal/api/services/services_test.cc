/*
 * Exercises the server, message and admin services through gRPC stubs, with an engine, a token
 * store and a broker behind them. SetUp registers one instance of each service before it starts
 * the server, then makes the admin token that privileged calls use. Some tests also reach beneath
 * the services: they publish on the broker, revoke in the token store or write records with the
 * engine, and then check what a client sees. The last test builds its own AdminService and calls
 * it directly, because the served one has no backups and the test needs a purge list that fails on
 * demand.
 */
#include "internal/api/services/services.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/services/service_test_util.h"
#include "korvane/v1/admin.grpc.pb.h"
#include "korvane/v1/messages.grpc.pb.h"
#include "korvane/v1/server.grpc.pb.h"

namespace korvane::services {
namespace {

using testing::Trailer;

class ServicesTest : public testing::ServiceFixture {
 protected:
  // The services take raw pointers from tokens_ and eng_, so both must be set up before any
  // service is built. Token() comes last; the admin token it makes counts in every later listing
  // of tokens.
  void SetUp() override {
    EngineFixture::SetUp();
    SetUpTokens();
    rpc::Registrar reg(table_);
    info_ = std::make_shared<ServerService>("inst-1", "0.1.0", "abcdef123456");
    info_->SetWirePort(4321);
    rpc::RegisterServerServiceServer(reg, info_);
    messages_ = std::make_shared<MessageService>(&broker_, tokens_.get(), nullptr);
    // The default tick is 5000 ms; at 100 ms the revocation test sees its subscription end soon
    // after the token is gone.
    messages_->SetTick(std::chrono::milliseconds(100));
    rpc::RegisterMessageServiceServer(reg, messages_);
    // The first nullptr means that no backups are configured, which TokensAndBackups relies on;
    // the second leaves the service without a logger.
    rpc::RegisterAdminServiceServer(
        reg, std::make_shared<AdminService>(tokens_.get(), eng_.get(), nullptr, nullptr));
    StartServer();
    admin_ = Token("admin", pb::ROLE_ADMIN);
  }

  // Held by the fixture so that tests can publish without a token and count the channels that are
  // left.
  pubsub::Broker broker_;
  std::shared_ptr<ServerService> info_;
  std::shared_ptr<MessageService> messages_;
  std::string admin_;
};

TEST_F(ServicesTest, InfoNeedsNoToken) {
  auto stub = v1::ServerService::NewStub(channel_);
  // A bare context, unlike the ones from Ctx(), carries no token, so success here shows that
  // GetInfo is open to callers without one.
  grpc::ClientContext ctx;
  v1::GetInfoResponse info;
  ASSERT_TRUE(stub->GetInfo(&ctx, v1::GetInfoRequest(), &info).ok());
  EXPECT_EQ(info.server_version(), "0.1.0");
  EXPECT_EQ(info.build_commit(), "abcdef123456");
  EXPECT_EQ(info.min_protocol_version(), 1u);
  EXPECT_EQ(info.max_protocol_version(), 1u);
  EXPECT_EQ(info.instance_id(), "inst-1");
  EXPECT_EQ(info.wire_port(), 4321u);
}

TEST_F(ServicesTest, PublishAndSubscribe) {
  auto stub = v1::MessageService::NewStub(channel_);
  // The channel game.chat is matched against namespace "game" and collection "chat". The API token
  // needs this grant to publish, while the read-only viewer subscribes below without any grant.
  pb::Grant g;
  g.set_namespace_("game");
  g.set_collection("chat");
  g.set_access(pb::ACCESS_READ_WRITE);
  const std::string web = Token("web", pb::ROLE_API, {g});
  const std::string viewer = Token("viewer", pb::ROLE_READ_ONLY);

  v1::SubscribeRequest sub;
  sub.add_channels("game.chat");
  auto ctx = Ctx(viewer);
  auto reader = stub->Subscribe(ctx.get(), sub);
  // The headers arrive once the subscription is in place.
  reader->WaitForInitialMetadata();

  v1::PublishRequest pub;
  pub.set_channel("game.chat");
  pub.set_text("hello");
  // Both publishes below send this same sender. It is replaced by the token's name for the API
  // token and kept for the admin token.
  pub.set_sender("someone else");
  v1::PublishResponse delivered;
  auto pctx = Ctx(web);
  ASSERT_TRUE(stub->Publish(pctx.get(), pub, &delivered).ok());
  EXPECT_EQ(delivered.delivered(), 1u);
  v1::ChannelMessage m;
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_EQ(m.text(), "hello");
  EXPECT_EQ(m.sender(), "web");  // an API token speaks in its own name

  // A gRPC ClientContext serves a single call, so every call takes a new one.
  pctx = Ctx(admin_);
  ASSERT_TRUE(stub->Publish(pctx.get(), pub, &delivered).ok());
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_EQ(m.sender(), "someone else");

  pctx = Ctx(viewer);
  grpc::Status st = stub->Publish(pctx.get(), pub, &delivered);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(),
            "token \"viewer\" (ROLE_READ_ONLY) may not call /korvane.v1.MessageService/Publish");

  // Revocation ends the subscription although messages keep coming.
  ASSERT_OK(tokens_->Revoke(ids_["viewer"]));
  // Declared before the thread that reads it: locals are destroyed in reverse order, so the
  // jthread joins while stop still exists.
  std::atomic<bool> stop{false};
  std::jthread publisher([&] {
    // One message every 5 ms makes about 20 per 100 ms tick, so the stream is never idle for a
    // whole tick and a token check made only on idle streams would not run. The cap of 20000
    // messages ends the thread after roughly 100 s even if stop is never set.
    for (int i = 0; !stop.load() && i < 20000; i++) {
      (void)broker_.Publish("game.chat", "more", "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Messages queued before the end are still delivered, so they are drained first; Read returns
  // false once the stream is over, and Finish then yields its status.
  while (reader->Read(&m)) {
  }
  st = reader->Finish();
  stop.store(true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "token revoked");
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "UNAUTHENTICATED");
}

TEST_F(ServicesTest, SubscribeRefusals) {
  auto stub = v1::MessageService::NewStub(channel_);
  pb::Grant g;
  g.set_namespace_("game");
  g.set_collection("chat");
  g.set_access(pb::ACCESS_READ);
  const std::string web = Token("web", pb::ROLE_API, {g});
  v1::SubscribeRequest sub;
  // One permitted and one forbidden channel: the whole request is refused, and the broker's count
  // of 0 afterwards shows that game.chat was not left subscribed.
  sub.add_channels("game.chat");
  sub.add_channels("game.staff");
  auto ctx = Ctx(web);
  auto reader = stub->Subscribe(ctx.get(), sub);
  v1::ChannelMessage m;
  // A refused stream has no error at Subscribe itself; it shows as a first Read that fails, with
  // the reason in Finish.
  EXPECT_FALSE(reader->Read(&m));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "token \"web\" may not subscribe to game.staff");
  EXPECT_EQ(broker_.Channels(), 0u);

  sub.clear_channels();
  // Asks for 101 distinct channels, game.c0 to game.c100. The admin token is used so that the
  // refusal comes from their number and not from a missing grant.
  for (int i = 0; i < 101; i++) sub.add_channels("game.c" + std::to_string(i));
  ctx = Ctx(admin_);
  reader = stub->Subscribe(ctx.get(), sub);
  EXPECT_FALSE(reader->Read(&m));
  st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "LIMIT_EXCEEDED");
}

TEST_F(ServicesTest, TokensAndBackups) {
  auto stub = v1::AdminService::NewStub(channel_);
  v1::CreateTokenRequest create;
  // The spaces around the name are trimmed: the token comes back as "mod".
  create.set_name("  mod  ");
  create.set_role(pb::ROLE_SERVER);
  v1::CreateTokenResponse created;
  auto ctx = Ctx(admin_);
  ASSERT_TRUE(stub->CreateToken(ctx.get(), create, &created).ok());
  EXPECT_EQ(created.token().name(), "mod");
  EXPECT_TRUE(created.secret().starts_with("krv_" + created.token().id() + "_"));

  v1::ListTokensResponse list;
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub->ListTokens(ctx.get(), v1::ListTokensRequest(), &list).ok());
  // The token just created and the admin token from SetUp.
  EXPECT_EQ(list.tokens_size(), 2);

  v1::RevokeTokenRequest revoke;
  revoke.set_id(created.token().id());
  v1::RevokeTokenResponse revoked;
  // Revoking the same id twice succeeds both times; only existed tells the first call, which
  // removed the token, from the second, which found nothing.
  for (bool want : {true, false}) {
    ctx = Ctx(admin_);
    ASSERT_TRUE(stub->RevokeToken(ctx.get(), revoke, &revoked).ok());
    EXPECT_EQ(revoked.existed(), want);
  }

  // Without backups the status call still succeeds and reports configured as false, whereas
  // creating a backup is an error.
  v1::GetBackupStatusResponse status;
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub->GetBackupStatus(ctx.get(), v1::GetBackupStatusRequest(), &status).ok());
  EXPECT_FALSE(status.status().configured());
  v1::CreateBackupResponse backup;
  ctx = Ctx(admin_);
  grpc::Status st = stub->CreateBackup(ctx.get(), v1::CreateBackupRequest(), &backup);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(),
            "backups are not configured: set backups.dir in the server configuration");
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "INVALID_OPERATION");
}

TEST_F(ServicesTest, PurgePlayer) {
  const std::string p = engine::testing::Player(7);
  // A single write to a new player leaves one record, one history entry and one change, which are
  // the three counts that the purge reports below.
  ASSERT_OK(
      eng_->Apply(engine::testing::PlayerRef(p),
                  engine::testing::Ops({engine::testing::Set("coins", engine::testing::Long(3))}),
                  0, std::nullopt));
  auto stub = v1::AdminService::NewStub(channel_);
  v1::PurgePlayerRequest req;
  req.set_player(p);
  v1::PurgePlayerResponse resp;
  auto ctx = Ctx(admin_);
  ASSERT_TRUE(stub->PurgePlayer(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.records(), 1u);
  EXPECT_EQ(resp.history_entries(), 1u);
  EXPECT_EQ(resp.changes(), 1u);

  // Dropping the first byte leaves 15 of the 16 bytes, so the key is refused for its length.
  req.set_player(p.substr(1));
  ctx = Ctx(admin_);
  grpc::Status st = stub->PurgePlayer(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "player key must be a 16-byte UUID, got 15 bytes");
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "INVALID_KEY");
}

// The backups' purge list could not take the player: the call fails, the data is gone anyway.
TEST_F(ServicesTest, PurgePlayerWhosePurgeListFails) {
  // Purged always fails and Purging fails only when fail_before is set. Each stores the player it
  // was given, so the test can tell which of the two steps were reached.
  struct FailingBackups final : Backups {
    platform::Result<v1::Backup> Create(const platform::sync::Context&) override { return {}; }
    platform::Result<std::vector<v1::Backup>> List(const platform::sync::Context&) override {
      return {};
    }
    Error Purging(const std::string& player) override {
      before = player;
      return fail_before ? platform::errors::New("purge list: read-only") : Error();
    }
    bool fail_before = false;
    Error Purged(const std::string& player) override {
      got = player;
      return platform::errors::New("purge list: disk full");
    }
    std::string before;
    v1::BackupStatus Status() override { return {}; }
    std::string got;
  } backups;
  auto log = std::make_shared<platform::logging::Recorder>();
  // Called directly and not through the server, so no token is involved and the error carries the
  // service's own status code.
  AdminService admin(tokens_.get(), eng_.get(), &backups, log);
  const std::string p = engine::testing::Player(8);
  ASSERT_OK(
      eng_->Apply(engine::testing::PlayerRef(p),
                  engine::testing::Ops({engine::testing::Set("coins", engine::testing::Long(3))}),
                  0, std::nullopt));
  rpc::CallContext call;
  v1::PurgePlayerRequest req;
  req.set_player(p);
  auto resp = admin.PurgePlayer(call, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), rpc::StatusCode::kInternal);
  EXPECT_EQ(backups.before, p);
  EXPECT_EQ(backups.got, p);
  EXPECT_EQ(log->Count("player purged"), 1u);
  EXPECT_EQ(log->Count("could not add the player to the purge list of the backups"), 1u);
  // Two layers: the read itself must succeed, and the optional inside must be empty because the
  // record was erased despite the failed call.
  auto rec = eng_->Get(engine::testing::PlayerRef(p));
  ASSERT_OK(rec);
  EXPECT_FALSE(rec->has_value());

  // A list that cannot take the player stops the erasure before it starts.
  const std::string q = engine::testing::Player(9);
  ASSERT_OK(
      eng_->Apply(engine::testing::PlayerRef(q),
                  engine::testing::Ops({engine::testing::Set("coins", engine::testing::Long(3))}),
                  0, std::nullopt));
  backups.fail_before = true;
  // Cleared so that an empty value afterwards proves Purged was not called for the second player.
  // The log count stays at 1, left from the first purge.
  backups.got.clear();
  req.set_player(q);
  resp = admin.PurgePlayer(call, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(backups.before, q);
  EXPECT_EQ(backups.got, "");
  EXPECT_EQ(log->Count("player purged"), 1u);
  rec = eng_->Get(engine::testing::PlayerRef(q));
  ASSERT_OK(rec);
  EXPECT_TRUE(rec->has_value());
}

}  // namespace
}  // namespace korvane::services
