/*
 * Drives DataService through a gRPC stub against a running server, so that each call passes the
 * token check, the role check and the handler, and comes back as a status with its reason trailer.
 * The fixture builds the engine, the tokens and the service, and each test then makes its calls in
 * the name of a token of the role it needs. Each call takes a fresh context, since a gRPC client
 * context serves one call only. The two feed tests write straight to the engine, beside the
 * service, and watch what the stream delivers.
 */
#include "internal/api/services/data_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/services/service_test_util.h"
#include "korvane/v1/data.grpc.pb.h"

namespace korvane::services {
namespace {

using engine::testing::IDRef;
using engine::testing::Long;
using engine::testing::Ops;
using engine::testing::Set;

using testing::Trailer;

class DataServiceTest : public testing::ServiceFixture {
 protected:
  // The order counts: the engine and the token store must exist before the service takes their raw
  // pointers, and the service is in the table before the server starts.
  void SetUp() override {
    EngineFixture::SetUp();
    SetUpTokens(&requests_);
    service_ =
        std::make_shared<DataService>(eng_.get(), authz::Data(eng_.get()), tokens_.get(), nullptr);
    // The default tick is 5000 ms; at 100 ms a feed asks after its token often enough for the
    // revocation test to end soon.
    service_->SetFeedTick(std::chrono::milliseconds(100));
    rpc::Registrar reg(table_);
    rpc::RegisterDataServiceServer(reg, service_);
    StartServer();
    stub_ = v1::DataService::NewStub(channel_);
    admin_ = Token("admin", pb::ROLE_ADMIN);
  }

  metrics::Requests requests_;
  std::shared_ptr<DataService> service_;
  std::unique_ptr<v1::DataService::Stub> stub_;
  std::string admin_;
};

TEST_F(DataServiceTest, WritesReadsAndRefusals) {
  v1::ApplyRequest apply;
  *apply.mutable_ref() = IDRef("spawn");
  *apply.mutable_operations() = Ops({Set("coins", Long(5))});
  v1::ApplyResponse applied;
  auto ctx = Ctx(admin_);
  ASSERT_TRUE(stub_->Apply(ctx.get(), apply, &applied).ok());
  EXPECT_EQ(applied.version(), 1u);
  EXPECT_EQ(applied.fields().at("coins").long_value(), 5);

  // The same request goes out again, so the record moves from version 1 to 2. Only the reply loses
  // its fields. The reused message shows this reply alone, because protobuf clears a message
  // before parsing into it.
  apply.set_omit_fields(true);
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub_->Apply(ctx.get(), apply, &applied).ok());
  EXPECT_EQ(applied.version(), 2u);
  EXPECT_TRUE(applied.fields().empty());

  v1::GetRequest get;
  *get.mutable_ref() = IDRef("spawn");
  v1::GetResponse got;
  const std::string viewer = Token("viewer", pb::ROLE_READ_ONLY);
  ctx = Ctx(viewer);
  ASSERT_TRUE(stub_->Get(ctx.get(), get, &got).ok());
  EXPECT_TRUE(got.found());
  EXPECT_EQ(got.record().version(), 2u);

  // This request has just succeeded for the admin, so the role is the only thing left to refuse.
  ctx = Ctx(viewer);
  grpc::Status st = stub_->Apply(ctx.get(), apply, &applied);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(),
            "token \"viewer\" (ROLE_READ_ONLY) may not call /korvane.v1.DataService/Apply");
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "PERMISSION_DENIED");

  ctx = Ctx("");
  st = stub_->Get(ctx.get(), get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "missing or invalid token");
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "UNAUTHENTICATED");

  // A client error of the engine keeps its status and reason.
  get.mutable_ref()->set_collection("nowhere");
  ctx = Ctx(admin_);
  st = stub_->Get(ctx.get(), get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << st.error_message();
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "COLLECTION_NOT_FOUND");
}

TEST_F(DataServiceTest, ApplyManyLimitAndOutcomes) {
  v1::ApplyManyRequest many;
  // Builds 1001 writes, one more than kMaxApplyMany. Odd indexes omit their fields, so that
  // neighbouring results can be compared.
  for (int i = 0; i < 1001; i++) {
    v1::ApplyRequest* w = many.add_writes();
    *w->mutable_ref() = IDRef("r" + std::to_string(i));
    *w->mutable_operations() = Ops({Set("n", Long(i))});
    w->set_omit_fields(i % 2 == 1);
  }
  // Write 3 loses its key, to fail on its own once the batch is within the limit.
  many.mutable_writes(3)->clear_ref();
  v1::ApplyManyResponse out;
  auto ctx = Ctx(admin_);
  grpc::Status st = stub_->ApplyMany(ctx.get(), many, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "at most 1000 writes per call");
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "LIMIT_EXCEEDED");

  // Drops index 1000, which leaves 0 to 999: exactly the limit, and accepted.
  many.mutable_writes()->RemoveLast();
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub_->ApplyMany(ctx.get(), many, &out).ok());
  ASSERT_EQ(out.results_size(), 1000);
  // Write 0 is even and returns its one field; write 1 is odd and returns none. has_response tells
  // that empty success from an error.
  EXPECT_EQ(out.results(0).response().fields_size(), 1);
  EXPECT_EQ(out.results(1).response().fields_size(), 0);
  EXPECT_TRUE(out.results(1).has_response());
  // The call as a whole is OK although write 3 failed: its error sits in its own slot, so results
  // line up with the writes by index.
  EXPECT_EQ(out.results(3).error().code(), 3u);
  EXPECT_EQ(out.results(3).error().reason(), "INVALID_KEY");
}

// A feed that has something to send all the time may never sit out an idle wait, so this shows
// that a revocation ends it even then.
TEST_F(DataServiceTest, BusyFeedOfARevokedTokenEnds) {
  const std::string follower = Token("follower", pb::ROLE_SERVER);
  auto ctx = Ctx(follower);
  v1::WatchChangesRequest req;
  req.set_namespace_("game");
  auto reader = stub_->WatchChanges(ctx.get(), req);
  // A change every few milliseconds keeps the feed busy throughout.
  std::atomic<bool> stop{false};
  // The round limit ends the thread if a failed ASSERT returns before stop is set, since the
  // jthread's destructor joins: 20000 rounds of 5 ms are at least 100 seconds. stop is declared
  // first and so outlives the thread that reads it.
  std::jthread writer([&] {
    for (int i = 0; !stop.load() && i < 20000; i++) {
      (void)eng_->Apply(IDRef("busy"), Ops({Set("n", Long(i))}), 0, std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  v1::ChangeEvent e;
  // One event proves that the feed was admitted before the token goes. Revoked earlier, the call
  // could be refused at its start with another message.
  ASSERT_TRUE(reader->Read(&e));
  ASSERT_OK(tokens_->Revoke(ids_["follower"]));
  // Events already on their way may still arrive after the revocation, so they are read off until
  // Read returns false and Finish can give the status.
  int after = 0;
  while (reader->Read(&e) && after < 100000) after++;
  grpc::Status st = reader->Finish();
  // Lets the writer leave its loop, so that the join at the end of the scope is short.
  stop.store(true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "token revoked");
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "UNAUTHENTICATED");
}

TEST_F(DataServiceTest, CancelledFeedEndsQuietly) {
  auto ctx = Ctx(admin_);
  // No namespace is set, and the feed still delivers the write below.
  v1::WatchChangesRequest req;
  auto reader = stub_->WatchChanges(ctx.get(), req);
  ASSERT_OK(eng_->Apply(IDRef("one"), Ops({Set("n", Long(1))}), 0, std::nullopt));
  v1::ChangeEvent e;
  ASSERT_TRUE(reader->Read(&e));
  EXPECT_EQ(e.ref().id(), "one");
  EXPECT_FALSE(e.missed());
  // TryCancel only asks for the end and does not wait for it; Finish blocks until the final status
  // is there.
  ctx->TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Takes one import through its life: refused to a read-only token, begun, filled with two good and
// two bad records, committed, and then gone.
TEST_F(DataServiceTest, BulkImportBeginsFillsAndCommits) {
  const std::string viewer = Token("viewer", pb::ROLE_READ_ONLY);
  const std::string game = Token("game", pb::ROLE_SERVER);
  v1::BeginBulkImportRequest begin;
  begin.set_namespace_("game");
  begin.set_collection("players");
  v1::BeginBulkImportResponse began;
  auto ctx = Ctx(viewer);
  EXPECT_EQ(stub_->BeginBulkImport(ctx.get(), begin, &began).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub_->BeginBulkImport(ctx.get(), begin, &began).ok());
  ASSERT_EQ(began.import_id().size(), 32u);

  v1::BulkImportRequest batch;
  batch.set_import_id(began.import_id());
  for (int i = 0; i < 3; i++) {
    v1::ImportRecord* r = batch.add_records();
    // Players 0 and 2 get the longs 0 and 2, while player 1 gets a string in the same field and
    // must fail alone.
    r->set_player(engine::testing::Player(i));
    (*r->mutable_fields())["coins"] = i == 1 ? engine::testing::Str("x") : Long(i);
  }
  batch.add_records();  // no key
  v1::BulkImportResponse out;
  // Only the token that began the import may use it.
  ctx = Ctx(game);
  // The answer is NOT_FOUND, as for an import that does not exist, and not PERMISSION_DENIED.
  grpc::Status st = stub_->BulkImport(ctx.get(), batch, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "IMPORT_NOT_FOUND");
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub_->BulkImport(ctx.get(), batch, &out).ok());
  // One result for each record, in the order sent, the failed ones included.
  ASSERT_EQ(out.results_size(), 4);
  EXPECT_TRUE(out.results(0).has_response());
  // A bulk import's response carries no fields, even though the record set one.
  EXPECT_EQ(out.results(0).response().fields_size(), 0);
  EXPECT_EQ(out.results(1).error().reason(), "TYPE_MISMATCH");
  EXPECT_EQ(out.results(3).error().reason(), "INVALID_KEY");

  v1::CommitBulkImportRequest commit;
  commit.set_import_id(began.import_id());
  v1::CommitBulkImportResponse committed;
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub_->CommitBulkImport(ctx.get(), commit, &committed).ok());
  // Four records less the type mismatch and the missing key leave two.
  EXPECT_EQ(committed.imported(), 2u);
  // Player 2 came after the failed player 1 in the batch, so finding it shows that a bad record
  // does not stop those behind it.
  v1::GetRequest get;
  *get.mutable_ref() = engine::testing::PlayerRef(engine::testing::Player(2));
  v1::GetResponse got;
  ctx = Ctx(admin_);
  ASSERT_TRUE(stub_->Get(ctx.get(), get, &got).ok());
  EXPECT_EQ(got.record().fields().at("coins").long_value(), 2);

  // The two committed records now fill the collection, so a second import into it cannot begin.
  ctx = Ctx(admin_);
  st = stub_->BeginBulkImport(ctx.get(), begin, &began);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Trailer(*ctx, "korvane-error-reason"), "COLLECTION_NOT_EMPTY");
  v1::AbortBulkImportRequest abort;
  // This is the id of the committed import: a commit uses the import up, and there is nothing left
  // to abort.
  abort.set_import_id(began.import_id());
  v1::AbortBulkImportResponse aborted;
  ctx = Ctx(admin_);
  EXPECT_EQ(stub_->AbortBulkImport(ctx.get(), abort, &aborted).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace korvane::services
