/*
 * Runs the lease service behind a real gRPC server and checks it through a client stub, so status
 * codes and error trailers are tested as clients see them. The fixture sets up two server tokens,
 * which lets a test show that one token cannot act for the other's holder. It passes neither a
 * coordinator nor a player directory, so those paths run in their absent form. The tests cover the
 * end of a watch on revocation, holder ownership, refused acquires and the owner look-up.
 */
#include "internal/api/services/lease_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "internal/api/services/service_test_util.h"
#include "korvane/v1/lease.grpc.pb.h"

namespace korvane::services {
namespace {

using engine::testing::Player;

// Trailing metadata exists only once the call has finished, so a stream needs Finish before this.
std::string Reason(const grpc::ClientContext& ctx) {
  return testing::Trailer(ctx, "korvane-error-reason");
}

class LeaseServiceTest : public testing::ServiceFixture {
 protected:
  // The order matters: the token store and the manager load from the open database, the service
  // needs both, and it must be in the method table before the server starts. The stub comes last
  // because it needs the server's channel.
  void SetUp() override {
    EngineFixture::SetUp();
    SetUpTokens();
    // No test here waits for an expiry: a long ttl keeps a slow machine's lease alive between
    // the calls that check it.
    lease::Options lopts;
    lopts.ttl = std::chrono::hours(1);
    auto leases = lease::Manager::Load(db_.get(), lopts);
    ASSERT_OK(leases);
    leases_ = std::move(*leases);
    rpc::Registrar reg(table_);
    service_ = std::make_shared<LeaseService>(leases_.get(), nullptr, eng_.get(), nullptr,
                                              tokens_.get(), nullptr);
    // A short tick, so that the revocation test waits a fraction of a second and not the default
    // five seconds.
    service_->SetTick(std::chrono::milliseconds(100));
    rpc::RegisterLeaseServiceServer(reg, service_);
    StartServer();
    stub_ = v1::LeaseService::NewStub(channel_);
    a_ = Token("a", pb::ROLE_SERVER);
    b_ = Token("b", pb::ROLE_SERVER);
  }
  // The server stops first because its handlers use the manager through a plain pointer. The base
  // class then finds server_ empty and skips its own shutdown.
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    leases_.reset();
    ServiceFixture::TearDown();
  }
  v1::AcquireLeaseRequest Req(std::string player, std::string holder) {
    v1::AcquireLeaseRequest r;
    r.set_player(player);
    r.set_holder_id(holder);
    r.set_holder_name("lobby");
    return r;
  }
  // Asks through the service, not the manager. A failed call also reads as not owned, but the
  // EXPECT marks the test failed, so it cannot pass for a free player.
  bool Owned(const std::string& player) {
    v1::GetOwnerRequest req;
    req.set_player(player);
    v1::GetOwnerResponse resp;
    auto ctx = Ctx(a_);
    EXPECT_TRUE(stub_->GetOwner(ctx.get(), req, &resp).ok());
    return resp.owned();
  }

  std::unique_ptr<lease::Manager> leases_;
  std::shared_ptr<LeaseService> service_;
  std::unique_ptr<v1::LeaseService::Stub> stub_;
  std::string a_, b_;
};

TEST_F(LeaseServiceTest, AWatchOfARevokedTokenEnds) {
  v1::AcquireLeaseResponse got;
  auto actx = Ctx(a_);
  ASSERT_TRUE(stub_->Acquire(actx.get(), Req(Player(9), "h9"), &got).ok());
  v1::WatchLeasesRequest watch;
  watch.set_holder_id("h9");
  watch.set_holder_name("lobby");
  auto ctx = Ctx(a_);
  auto reader = stub_->Watch(ctx.get(), watch);
  // An expected switch reaches the holder once its stream is open: then the stream stands.
  v1::ExpectRequest expect;
  expect.set_player(Player(9));
  expect.set_target("arena");
  v1::ExpectResponse told;
  // Watch returns on the client before the server has necessarily registered the watcher, and
  // until then owner_told is false. The loop stops at the first true, so a single switch event is
  // queued for the read below.
  for (int i = 0; i < 10000 && !told.owner_told(); i++) {
    auto ectx = Ctx(b_);
    ASSERT_TRUE(stub_->Expect(ectx.get(), expect, &told).ok());
  }
  ASSERT_TRUE(told.owner_told());
  v1::LeaseEvent e;
  ASSERT_TRUE(reader->Read(&e));
  EXPECT_EQ(e.kind(), v1::LeaseEvent::KIND_SWITCH_EXPECTED);
  // The stream carries other callers' PREPARE events: revoking its token ends it at the next
  // tick.
  ASSERT_OK(tokens_->Revoke(ids_["a"]));
  // Discards whatever is still queued; Read turns false when the server ends the stream, and only
  // then does Finish give the final status.
  while (reader->Read(&e)) {
  }
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "token revoked");
  EXPECT_EQ(Reason(*ctx), "UNAUTHENTICATED");
}

TEST_F(LeaseServiceTest, HoldersBelongToTheirToken) {
  v1::AcquireLeaseResponse got;
  auto ctx = Ctx(a_);
  ASSERT_TRUE(stub_->Acquire(ctx.get(), Req(Player(1), "h1"), &got).ok());
  EXPECT_GT(got.epoch(), 0u);
  EXPECT_FALSE(got.loaded());
  EXPECT_TRUE(Owned(Player(1)));

  // Another server token may neither renew nor release the first one's holder.
  v1::RenewLeasesRequest renew;
  renew.set_holder_id("h1");
  v1::RenewLeasesResponse renewed;
  // A ClientContext serves a single call, hence a new one each time.
  ctx = Ctx(b_);
  EXPECT_EQ(stub_->Renew(ctx.get(), renew, &renewed).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  v1::ReleaseLeaseRequest release;
  release.set_player(Player(1));
  release.set_holder_id("h1");
  release.set_epoch(got.epoch());
  v1::ReleaseLeaseResponse released;
  ctx = Ctx(b_);
  EXPECT_EQ(stub_->Release(ctx.get(), release, &released).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(Owned(Player(1)));
  ctx = Ctx(a_);
  // The very message refused for the other token now succeeds, so the refusal was due to the token
  // and not to the player, holder or epoch.
  ASSERT_TRUE(stub_->Release(ctx.get(), release, &released).ok());
  EXPECT_TRUE(released.released());
  EXPECT_FALSE(Owned(Player(1)));
}

TEST_F(LeaseServiceTest, RefusedRequestsTakeNoLease) {
  struct Case {
    v1::AcquireLeaseRequest req;
    grpc::StatusCode code;
    std::string reason;
  };
  std::vector<Case> cases;
  // One byte short of a key. The ownership check in the loop still asks about the full 16-byte
  // player.
  cases.push_back(
      {Req(Player(2).substr(0, 15), "h"), grpc::StatusCode::INVALID_ARGUMENT, "INVALID_KEY"});
  // One byte over the limit of 64.
  cases.push_back({Req(Player(2), std::string(65, 'h')), grpc::StatusCode::INVALID_ARGUMENT,
                   "INVALID_OPERATION"});
  // The first name is good and the second has no dot, which shows that the whole list is checked
  // before a lease is taken.
  Case nodot{Req(Player(2), "h"), grpc::StatusCode::INVALID_ARGUMENT, "INVALID_NAME"};
  nodot.req.add_load("game.players");
  nodot.req.add_load("players");
  cases.push_back(nodot);
  Case toomany{Req(Player(2), "h"), grpc::StatusCode::INVALID_ARGUMENT, "LIMIT_EXCEEDED"};
  // One more than kMaxLoad. The names are valid, so only their number can cause the refusal.
  for (int i = 0; i < 1001; i++) toomany.req.add_load("game.players");
  cases.push_back(toomany);
  for (const Case& c : cases) {
    v1::AcquireLeaseResponse got;
    auto ctx = Ctx(a_);
    grpc::Status st = stub_->Acquire(ctx.get(), c.req, &got);
    EXPECT_EQ(st.error_code(), c.code) << c.reason;
    EXPECT_EQ(Reason(*ctx), c.reason);
    EXPECT_FALSE(Owned(Player(2))) << c.reason;
  }
  // A load of a present and an absent collection: the first's record, the second skipped.
  auto w =
      eng_->Apply(engine::testing::PlayerRef(Player(2)),
                  engine::testing::Ops({engine::testing::Set("coins", engine::testing::Long(7))}),
                  0, std::nullopt);
  ASSERT_OK(w);
  // The same player as in the refused cases, so this acquire also shows that they left nothing in
  // its way.
  v1::AcquireLeaseRequest load = Req(Player(2), "h");
  load.add_load("game.players");
  load.add_load("game.nothing");
  v1::AcquireLeaseResponse got;
  auto ctx = Ctx(a_);
  ASSERT_TRUE(stub_->Acquire(ctx.get(), load, &got).ok());
  EXPECT_TRUE(got.loaded());
  ASSERT_EQ(got.records_size(), 1);
  EXPECT_EQ(got.records(0).fields().at("coins").long_value(), 7);
}

TEST_F(LeaseServiceTest, ExpectAndOwner) {
  v1::ExpectRequest expect;
  expect.set_player(Player(3));
  v1::ExpectResponse told;
  auto ctx = Ctx(a_);
  ASSERT_TRUE(stub_->Expect(ctx.get(), expect, &told).ok());  // an empty target is accepted
  EXPECT_FALSE(told.owner_told());
  expect.set_target(std::string(65, 't'));
  ctx = Ctx(a_);
  grpc::Status st = stub_->Expect(ctx.get(), expect, &told);
  EXPECT_EQ(st.error_message(), "target must be at most 64 characters");

  v1::GetOwnerRequest owner;
  owner.set_player(Player(3));
  v1::GetOwnerResponse resp;
  ctx = Ctx(a_);
  ASSERT_TRUE(stub_->GetOwner(ctx.get(), owner, &resp).ok());
  // Zero serialized bytes prove that no field was set, without naming each one.
  EXPECT_EQ(resp.ByteSizeLong(), 0u);

  // The holder id is left empty. It is checked before the coordinator is looked at, so the call
  // fails even though this fixture has none.
  v1::PreparedRequest prepared;
  v1::PreparedResponse none;
  ctx = Ctx(a_);
  EXPECT_EQ(stub_->Prepared(ctx.get(), prepared, &none).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace korvane::services
