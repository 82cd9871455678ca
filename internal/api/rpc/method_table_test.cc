/*
 * Checks how service descriptions become entries of a method table, and how calls made through
 * those entries reach the service objects. The registration tests fill a MethodTable through a
 * Registrar, walk its entries or find one by full name, and call it through the generic CallUnary
 * or CallStream. Service classes used as they are show what a method without an implementation
 * answers, while FakeData overrides one unary method and one stream. CollectingStream stands in
 * for the client and can break off a stream after a set number of messages. The last two tests
 * cover metadata lookup and cutting the host out of an address.
 */
#include "internal/api/rpc/method_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/rpc/admin_service.h"
#include "internal/api/rpc/data_service.h"
#include "internal/api/rpc/history_service.h"
#include "internal/api/rpc/lease_service.h"
#include "internal/api/rpc/message_service.h"
#include "internal/api/rpc/server_service.h"
#include "platform/errors/errors.h"

namespace korvane::rpc {
namespace {

// The order of these calls is the order of the table, which the first test compares as a whole, so
// a service moved here needs its block moved in that list too.
void RegisterAll(ServiceRegistrar& r) {
  RegisterDataServiceServer(r, std::make_shared<DataServiceServer>());
  RegisterAdminServiceServer(r, std::make_shared<AdminServiceServer>());
  RegisterHistoryServiceServer(r, std::make_shared<HistoryServiceServer>());
  RegisterLeaseServiceServer(r, std::make_shared<LeaseServiceServer>());
  RegisterMessageServiceServer(r, std::make_shared<MessageServiceServer>());
  RegisterServerServiceServer(r, std::make_shared<ServerServiceServer>());
}

TEST(RegistrarTest, AllServicesGiveTheMethodListInOrder) {
  MethodTable table;
  Registrar registrar(table);
  RegisterAll(registrar);

  // Per service: the unary methods in schema order, then its streams.
  const std::vector<std::string> want = {
      "/korvane.v1.DataService/EnsureCollection",
      "/korvane.v1.DataService/ListCollections",
      "/korvane.v1.DataService/Get",
      "/korvane.v1.DataService/Apply",
      "/korvane.v1.DataService/ApplyMany",
      "/korvane.v1.DataService/Import",
      "/korvane.v1.DataService/BeginBulkImport",
      "/korvane.v1.DataService/BulkImport",
      "/korvane.v1.DataService/CommitBulkImport",
      "/korvane.v1.DataService/AbortBulkImport",
      "/korvane.v1.DataService/Delete",
      "/korvane.v1.DataService/Scan",
      "/korvane.v1.DataService/Top",
      "/korvane.v1.DataService/Rank",
      "/korvane.v1.DataService/Transact",
      "/korvane.v1.DataService/WatchChanges",
      "/korvane.v1.AdminService/CreateToken",
      "/korvane.v1.AdminService/ListTokens",
      "/korvane.v1.AdminService/RevokeToken",
      "/korvane.v1.AdminService/PurgePlayer",
      "/korvane.v1.AdminService/CreateBackup",
      "/korvane.v1.AdminService/ListBackups",
      "/korvane.v1.AdminService/GetBackupStatus",
      "/korvane.v1.HistoryService/GetAt",
      "/korvane.v1.HistoryService/ListHistory",
      "/korvane.v1.HistoryService/Rollback",
      "/korvane.v1.LeaseService/Acquire",
      "/korvane.v1.LeaseService/Renew",
      "/korvane.v1.LeaseService/Release",
      "/korvane.v1.LeaseService/Prepared",
      "/korvane.v1.LeaseService/GetTransactionOutcome",
      "/korvane.v1.LeaseService/Expect",
      "/korvane.v1.LeaseService/TakeBack",
      "/korvane.v1.LeaseService/Joined",
      "/korvane.v1.LeaseService/GetOwner",
      "/korvane.v1.LeaseService/Watch",
      "/korvane.v1.MessageService/Publish",
      "/korvane.v1.MessageService/Subscribe",
      "/korvane.v1.ServerService/GetInfo",
  };
  std::vector<std::string> got, quick;
  int streaming = 0;
  for (const Method& m : table.methods()) {
    got.push_back(m.full_name);
    // The bool adds 0 or 1, so the sum is the number of streams.
    streaming += m.server_streaming();
    if (m.quick) quick.push_back(m.full_name);
  }
  EXPECT_EQ(got, want);
  // Only reads served from memory skip the worker hand-off; writes and streams may block.
  EXPECT_EQ(quick,
            (std::vector<std::string>{"/korvane.v1.DataService/Get", "/korvane.v1.DataService/Top",
                                      "/korvane.v1.DataService/Rank"}));
  // 16 data, 7 admin, 3 history, 10 lease, 2 message and 1 server method.
  EXPECT_EQ(table.size(), 39u);
  EXPECT_EQ(streaming, 4);

  // Every entry agrees with the schema: types, kind, and a latency slot of its own.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const Method& m : table.methods()) {
    SCOPED_TRACE(m.full_name);
    // The descriptor pool wants dots only: "/korvane.v1.DataService/Get" loses its first slash,
    // and the one left becomes a dot, giving "korvane.v1.DataService.Get".
    std::string dotted = m.full_name.substr(1);
    dotted[dotted.find('/')] = '.';
    const auto* schema = pool->FindMethodByName(dotted);
    ASSERT_NE(schema, nullptr);
    // Comparing pointers is enough, because a pool holds a single descriptor for each message
    // type.
    EXPECT_EQ(m.request_prototype->GetDescriptor(), schema->input_type());
    EXPECT_EQ(m.response_prototype->GetDescriptor(), schema->output_type());
    EXPECT_EQ(m.server_streaming(), schema->server_streaming());
    EXPECT_EQ(m.unary != nullptr, !schema->server_streaming());
    ASSERT_NE(m.latency, nullptr);
    // Compares addresses: Find must give back the very entry of methods(), not a copy or another
    // entry of the same name.
    EXPECT_EQ(table.Find(m.full_name), &m);
  }
  // The loop only proves that each entry has a slot; this shows that the first two do not share
  // one.
  EXPECT_NE(table.methods()[0].latency.get(), table.methods()[1].latency.get());
  EXPECT_EQ(table.Find("/korvane.v1.DataService/Nope"), nullptr);
  // The leading slash is part of the name, and Find does not add it.
  EXPECT_EQ(table.Find("korvane.v1.DataService/Apply"), nullptr);
}

// Keeps messages in serialized form, so a test can read them after the handler's own message
// objects are gone. The result of Send tells the handler whether to go on.
class CollectingStream : public ServerStream {
 public:
  bool Send(const Message& message) override {
    sent.push_back(message.SerializeAsString());
    // The message is stored before the limit is tested, so the one that reaches it is kept
    // although Send returns false: with limit 3, the third call returns false and sent holds 3.
    return sent.size() < limit;
  }
  std::vector<std::string> sent;
  size_t limit = 100;
};

TEST(RegistrarTest, MethodsNotOverriddenAnswerUnimplemented) {
  MethodTable table;
  Registrar registrar(table);
  RegisterAll(registrar);
  for (const Method& m : table.methods()) {
    SCOPED_TRACE(m.full_name);
    CallContext call{.method = m.full_name};
    auto request = m.NewRequest();
    Status st;
    CollectingStream stream;
    // A stream entry has no unary handler, so the kind decides which call is possible.
    if (m.server_streaming()) {
      st = m.CallStream(call, *request, stream);
    } else {
      auto response = m.NewResponse();
      st = m.CallUnary(call, *request, *response);
    }
    std::string short_name = m.full_name.substr(m.full_name.rfind('/') + 1);
    // Status equality covers code and message, so the short name in the text is checked too.
    EXPECT_EQ(st, Status(StatusCode::kUnimplemented, "method " + short_name + " not implemented"));
    EXPECT_TRUE(stream.sent.empty());
  }
}

class FakeData : public DataServiceServer {
 public:
  StatusOr<v1::ApplyResponse> Apply(CallContext& call, const v1::ApplyRequest& request) override {
    // A default Status has code kOk, so this is an error that claims success. It breaks the rule
    // of StatusOr on purpose, to see what the caller of the handler makes of it.
    if (request.ref().id() == "missing-code") return std::unexpected(Status());
    if (!request.has_expected_version()) {
      return Fail(StatusCode::kFailedPrecondition, "no version for " + call.method);
    }
    v1::ApplyResponse response;
    // One above the expected version, so a test can tell that the request arrived: expecting 0
    // answers 1.
    response.set_version(request.expected_version() + 1);
    (*response.mutable_fields())["coins"].set_long_value(5);
    return response;
  }
  Status WatchChanges(CallContext&, const v1::WatchChangesRequest& request,
                      ServerWriter<v1::ChangeEvent>& stream) override {
    // The only way out is a Send that returns false. The first event is the one after
    // after_sequence.
    for (uint64_t seq = request.after_sequence() + 1;; ++seq) {
      v1::ChangeEvent event;
      event.set_sequence(seq);
      if (!stream.Send(event)) return Status(StatusCode::kCancelled, "client gone");
    }
  }
};

TEST(RegistrarTest, HandlersReachTheImplementation) {
  MethodTable table;
  Registrar registrar(table);
  RegisterDataServiceServer(registrar, std::make_shared<FakeData>());

  const Method* apply = table.Find("/korvane.v1.DataService/Apply");
  ASSERT_NE(apply, nullptr);
  CallContext call{.method = apply->full_name};
  v1::ApplyRequest request;
  request.set_expected_version(0);  // present and zero: a field of its own
  auto response = apply->NewResponse();
  ASSERT_TRUE(apply->CallUnary(call, request, *response).ok());
  // The cast relies on NewResponse making the response type of this entry, which for Apply is
  // ApplyResponse.
  const auto& typed = static_cast<const v1::ApplyResponse&>(*response);
  EXPECT_EQ(typed.version(), 1u);
  EXPECT_EQ(typed.fields().at("coins").long_value(), 5);

  // Clearing differs from setting 0: has_expected_version() turns false and the handler takes its
  // failure branch.
  request.clear_expected_version();
  response = apply->NewResponse();
  EXPECT_EQ(
      apply->CallUnary(call, request, *response),
      Status(StatusCode::kFailedPrecondition, "no version for /korvane.v1.DataService/Apply"));

  // A failure without a code never turns into a success.
  request.mutable_ref()->set_id("missing-code");
  // The version is still absent, but the handler looks at the id first, so the failure without a
  // code is the one returned.
  response = apply->NewResponse();
  EXPECT_EQ(apply->CallUnary(call, request, *response).code(), StatusCode::kUnknown);

  // Methods the fake leaves alone still answer 12.
  const Method* get = table.Find("/korvane.v1.DataService/Get");
  response = get->NewResponse();
  // The context still names Apply, yet the message says Get: the default answer does not take its
  // name from call.method.
  EXPECT_EQ(get->CallUnary(call, *get->NewRequest(), *response).message(),
            "method Get not implemented");

  const Method* watch = table.Find("/korvane.v1.DataService/WatchChanges");
  ASSERT_TRUE(watch->server_streaming());
  v1::WatchChangesRequest watch_request;
  watch_request.set_after_sequence(10);
  CollectingStream stream;
  // Starting after 10, the handler sends 11, 12 and 13; the third Send returns false and the
  // handler ends with kCancelled.
  stream.limit = 3;
  EXPECT_EQ(watch->CallStream(call, watch_request, stream).code(), StatusCode::kCancelled);
  ASSERT_EQ(stream.sent.size(), 3u);
  v1::ChangeEvent last;
  ASSERT_TRUE(last.ParseFromString(stream.sent[2]));
  EXPECT_EQ(last.sequence(), 13u);
}

// Of one unary method and three streams, only the unary one and WatchChanges become entries:
// "Both" streams in two directions and "Upload" only from the client. Full names are built from
// service_name, hence korvane.v1.Other.
TEST(RegistrarTest, OnlyServerOnlyStreamsAreRecordedAndNamesAreUnique) {
  ServiceDesc desc = DataServiceDesc();
  desc.service_name = "korvane.v1.Other";
  desc.methods.resize(1);
  desc.streams.push_back(desc.streams[0]);
  desc.streams.back().name = "Both";
  desc.streams.back().client_streams = true;
  desc.streams.push_back(desc.streams[0]);
  desc.streams.back().name = "Upload";
  desc.streams.back().server_streams = false;
  desc.streams.back().client_streams = true;

  MethodTable table;
  Registrar registrar(table);
  registrar.RegisterService(desc, std::make_shared<DataServiceServer>());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.methods()[0].full_name, "/korvane.v1.Other/EnsureCollection");
  EXPECT_EQ(table.methods()[1].full_name, "/korvane.v1.Other/WatchChanges");

  // The same description repeats names already in the table, which throws instead of replacing the
  // entries.
  EXPECT_THROW(registrar.RegisterService(desc, std::make_shared<DataServiceServer>()),
               platform::Panic);
}

// With a repeated key the first value wins, and a null pointer marks a key that is absent.
TEST(CallContextTest, MetadataLookup) {
  CallContext call;
  call.metadata = {{"authorization", "Bearer a"}, {"authorization", "Bearer b"}};
  ASSERT_NE(call.Metadata("authorization"), nullptr);
  EXPECT_EQ(*call.Metadata("authorization"), "Bearer a");
  EXPECT_EQ(call.Metadata("x"), nullptr);
  EXPECT_FALSE(call.ctx.Done());
}

// Brackets go together with the port, a bare IPv6 address is not cut at its last colon, and text
// without a colon comes back whole.
TEST(ClientHostTest, SplitsAddresses) {
  EXPECT_EQ(ClientHost("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(ClientHost("[::1]:5000"), "::1");
  EXPECT_EQ(ClientHost("::1"), "::1");
  EXPECT_EQ(ClientHost("unix-socket"), "unix-socket");
}

}  // namespace
}  // namespace korvane::rpc
