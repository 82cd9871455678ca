/*
 * Tests the gRPC server end to end over a real loopback port, with a scripted handler behind it
 * and real clients in front. Some cases start a Python peer as a child process and judge it by its
 * output and exit code, while one drives a raw asynchronous stub so that it can cancel at a chosen
 * moment. Client, handler and test body run concurrently, so the tests move in step through
 * condition variables and the peer's printed lines. The last concern is routing the libraries' own
 * log lines into a recorder, which needs no server.
 */
#include "internal/api/grpcapi/server.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "internal/api/rpc/admin_service.h"
#include "internal/api/rpc/data_service.h"
#include "internal/api/rpc/history_service.h"
#include "internal/api/rpc/lease_service.h"
#include "internal/api/rpc/message_service.h"
#include "internal/api/rpc/server_service.h"
#include "korvane/v1/data.pb.h"
#include "platform/logging/log.h"
#include "platform/testutil/testutil.h"

namespace korvane::grpcapi {
namespace {

using rpc::Status;

// Before any thread: the engine the server program runs with.
[[maybe_unused]] const bool kPolling = (PollQueuesOnTheirOwnThreads(), true);
using rpc::StatusCode;

// The request picks the script: Apply looks at the x-probe metadata, WatchChanges at the
// namespace. Handlers run on server threads while the test body reads the results, hence the
// atomics and the mutex.
class FakeData : public rpc::DataServiceServer {
 public:
  rpc::StatusOr<v1::ApplyResponse> Apply(rpc::CallContext& call,
                                         const v1::ApplyRequest& request) override {
    // Counted before any check, so a refused call counts too, and zero means that the handler was
    // never entered.
    applies.fetch_add(1);
    const std::string* probe = call.Metadata("x-probe");
    if (probe != nullptr) probe_seen = *probe;
    if (probe != nullptr && *probe == "wait") {
      {
        // The lock ends with this block: the wait below must run without it, or WaitBlocked could
        // not wake up and cancel the call.
        std::lock_guard l(mu);
        blocked = true;
        cv.notify_all();
      }
      // Ends as soon as the context does. The bound of 10 rounds of 60 seconds lets a cancellation
      // that never arrives fail the test rather than hang it.
      for (int i = 0; i < 10 && !call.ctx.WaitFor(std::chrono::seconds(60)); i++) {
      }
      std::lock_guard l(mu);
      unary_saw_cancel = call.ctx.Done();
      unary_ended = true;
      cv.notify_all();
      return rpc::Fail(StatusCode::kCancelled, "client went away");
    }
    // Unlike "wait", this ignores the context: only Release lets the call go on, after which it is
    // answered like an ordinary one. That keeps a unary call in flight during a graceful stop.
    if (probe != nullptr && *probe == "block") {
      std::unique_lock l(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(l, [this] { return released; });
    }
    // Presence is tested, not the value: an expected version of 0 is valid and answers 1, 41
    // answers 42, and a request without the field is refused.
    if (!request.has_expected_version()) {
      return rpc::Fail(StatusCode::kFailedPrecondition, "no version given");
    }
    v1::ApplyResponse response;
    response.set_version(request.expected_version() + 1);
    (*response.mutable_fields())["coins"].set_long_value(5);
    return response;
  }

  Status WatchChanges(rpc::CallContext& call, const v1::WatchChangesRequest& request,
                      rpc::ServerWriter<v1::ChangeEvent>& stream) override {
    v1::ChangeEvent event;
    if (request.namespace_() == "wait") {
      // One event goes out before the handler parks, so the client can tell that the stream is
      // running. After that only the end of the context gets it out of the loop.
      event.set_sequence(1);
      stream.Send(event);
      while (!call.ctx.WaitFor(std::chrono::seconds(60))) {
      }
      saw_cancel.store(true);
      return Status(StatusCode::kCancelled, "client went away");
    }
    // With after_sequence 5, an ordinary stream sends 6, 7 and 8 and ends OK; "fail" sends 6 and
    // 7, then ends with kAborted, so a client must get the messages ahead of the error.
    int count = request.namespace_() == "fail" ? 2 : 3;
    for (int i = 1; i <= count; ++i) {
      event.set_sequence(request.after_sequence() + i);
      if (!stream.Send(event)) return Status(StatusCode::kCancelled, "client went away");
    }
    if (request.namespace_() == "fail") return Status(StatusCode::kAborted, "feed broke");
    return Status();
  }

  // Returns at once when the handler got there first, since the flag is never set back.
  void WaitBlocked() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return blocked; });
  }
  // Returns whether the waiting Apply saw its call cancelled.
  bool WaitUnaryEnded() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return unary_ended; });
    return unary_saw_cancel;
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }

  std::atomic<int> applies{0};
  std::atomic<bool> saw_cancel{false};
  std::string probe_seen;
  std::mutex mu;
  std::condition_variable cv;
  // These flags only go from false to true. Each test gets a new FakeData from SetUp, so nothing
  // carries over.
  bool blocked = false;           // guarded by mu
  bool released = false;          // guarded by mu
  bool unary_ended = false;       // guarded by mu
  bool unary_saw_cancel = false;  // guarded by mu
};

// Gives each test its own table, handler and server on a free port.
class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is filled before Start because it must not change while the server uses it. Only
    // the data service has overrides; the others are registered as their plain base classes.
    rpc::Registrar registrar(table_);
    data_ = std::make_shared<FakeData>();
    rpc::RegisterDataServiceServer(registrar, data_);
    rpc::RegisterAdminServiceServer(registrar, std::make_shared<rpc::AdminServiceServer>());
    rpc::RegisterHistoryServiceServer(registrar, std::make_shared<rpc::HistoryServiceServer>());
    rpc::RegisterLeaseServiceServer(registrar, std::make_shared<rpc::LeaseServiceServer>());
    rpc::RegisterMessageServiceServer(registrar, std::make_shared<rpc::MessageServiceServer>());
    rpc::RegisterServerServiceServer(registrar, std::make_shared<rpc::ServerServiceServer>());
    auto server = Server::Start(table_, "127.0.0.1:0");
    ASSERT_OK(server);
    server_ = std::move(*server);
    ASSERT_GT(server_->port(), 0);
  }

  void TearDown() override {
    // A test may have shut the server down already, which is harmless as Shutdown is idempotent.
    // The pointer is null when SetUp failed to start one.
    if (server_) server_->Shutdown();
  }

  std::string PeerCommand(const std::string& name) {
    const char* src = std::getenv("KORVANE_SOURCE_DIR");
    const char* bin = std::getenv("KORVANE_BINARY_DIR");
    const char* python = std::getenv("KORVANE_PYTHON");
    EXPECT_TRUE(src && bin && python);
    // The shell command "false" exits with 1, so the caller fails normally instead of building a
    // string from a null pointer.
    if (!(src && bin && python)) return "false";
    // Standard error is merged into the pipe, so a Python traceback shows up in the failure
    // message. The first variable keeps Python from writing bytecode into the source tree.
    return std::string("PYTHONDONTWRITEBYTECODE=1 '") + python + "' '" + src +
           "/internal/api/grpcapi/peer_client.py' '" + bin + "/pygen' " +
           std::to_string(server_->port()) + " " + name + " 2>&1";
  }

  // Runs one case of peer_client.py, which prints "ok" when all its checks hold.
  void RunPeer(const std::string& name) {
    FILE* pipe = popen(PeerCommand(name).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    int rc = pclose(pipe);
    EXPECT_EQ(rc, 0) << output;
    // An exact match: a stray warning on either output stream fails the case too.
    EXPECT_EQ(output, "ok\n");
  }

  // Members are destroyed in reverse order, so the server goes before the table it points into.
  rpc::MethodTable table_;
  std::shared_ptr<FakeData> data_;
  std::unique_ptr<Server> server_;
};

TEST_F(GrpcServerTest, MethodsNotOverriddenAnswerUnimplemented) { RunPeer("unimplemented"); }

TEST_F(GrpcServerTest, UnaryCallsReachTheHandlerWithStatusMapping) {
  RunPeer("unary");
  EXPECT_EQ(data_->applies.load(), 2);
  EXPECT_EQ(data_->probe_seen, "p1");
  const rpc::Method* apply = table_.Find("/korvane.v1.DataService/Apply");
  // The method's latency record must hold one entry for each of the two handler runs.
  EXPECT_EQ(apply->latency->Count(), 2u);
}

TEST_F(GrpcServerTest, ServerStreamsDeliverMessagesThenTheirStatus) { RunPeer("stream"); }

TEST_F(GrpcServerTest, UnknownMethodsAnswerUnimplemented) { RunPeer("unknown"); }

TEST_F(GrpcServerTest, MalformedRequestNeverReachesTheHandler) {
  RunPeer("malformed");
  EXPECT_EQ(data_->applies.load(), 0);
}

TEST_F(GrpcServerTest, CancelledStreamCancelsTheHandlerContext) {
  RunPeer("cancel");
  server_->Shutdown();  // joins the stream thread
  EXPECT_TRUE(data_->saw_cancel.load());
}

TEST_F(GrpcServerTest, CancelledUnaryCallCancelsTheHandlerContext) {
  grpc::GenericStub stub(grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                             grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-probe", "wait");
  const std::string body = v1::ApplyRequest().SerializeAsString();
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, "/korvane.v1.DataService/Apply", request, &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  int tag = 0;
  call->Finish(&response, &status, &tag);
  // Cancelling before the handler runs could end the call without it ever starting, and
  // WaitUnaryEnded would then wait forever.
  data_->WaitBlocked();
  ctx.TryCancel();
  void* got = nullptr;
  bool ok = false;
  ASSERT_TRUE(cq.Next(&got, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The client's CANCELLED status can arrive while the handler is still running, so its own view
  // is awaited separately.
  EXPECT_TRUE(data_->WaitUnaryEnded());
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
}

TEST_F(GrpcServerTest, ASecondServerOnABusyPortFailsToStart) {
  // On Linux gRPC may by default let several servers share a port through SO_REUSEPORT, so a
  // refusal here is not a given.
  auto second = Server::Start(table_, "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_FALSE(second.has_value());
  RunPeer("unary");  // the first still serves
}

TEST_F(GrpcServerTest, ShutdownEndsStreamsThatAreStillOpen) {
  // The client holds its stream open; Shutdown must cancel the handler and join its thread.
  FILE* pipe = popen(PeerCommand("hold").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {0};
  // Blocks until the peer reports its stream open; shutting down earlier would not exercise an
  // open stream.
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_STREQ(line, "open\n");
  server_->Shutdown();
  EXPECT_TRUE(data_->saw_cancel.load());
  std::string rest;
  while (fgets(line, sizeof line, pipe) != nullptr) rest += line;
  EXPECT_EQ(pclose(pipe), 0) << rest;
  EXPECT_EQ(rest, "ok\n");
}

TEST(RouteLibraryLogs, GrpcAndProtobufLinesGoThroughTheLogger) {
  grpc_init();  // gRPC reads its verbosity there
  auto rec = std::make_shared<platform::logging::Recorder>();
  RouteLibraryLogs(rec);
  gpr_log(GPR_ERROR, "socket trouble %d", 7);
  // Every message with a string that is not UTF-8 makes protobuf complain once: a client can
  // make as many lines as it sends messages.
  const std::string bad("\x0a\x02\xff\xfe", 4);  // RecordRef.namespace = 0xff 0xfe
  for (int i = 0; i < 50; i++) {
    ::korvane::v1::RecordRef ref;
    EXPECT_FALSE(ref.ParseFromString(bad));
  }
  RouteLibraryLogs(nullptr);
  // Logged after the route was taken back, so it must not reach the recorder, as the last check
  // confirms.
  gpr_log(GPR_ERROR, "after");
  grpc_shutdown();

  auto grpc_lines = rec->With("socket trouble 7");
  ASSERT_EQ(grpc_lines.size(), 1u);
  EXPECT_EQ(grpc_lines[0].level, platform::logging::Level::kError);
  EXPECT_EQ(grpc_lines[0].Get("component"), "grpc");
  // rfind with position 0 is a prefix test: the location starts with the bare file name, with no
  // directory, and the line number after the colon is left open.
  EXPECT_EQ(grpc_lines[0].Get("at").rfind("server_test.cc:", 0), 0u) << grpc_lines[0].Get("at");
  size_t protobuf = 0;
  for (const auto& e : rec->Entries()) {
    if (e.Get("component") != "protobuf") continue;
    protobuf++;
    EXPECT_NE(e.msg.find("invalid UTF-8"), std::string::npos) << e.msg;
  }
  // One a second: the loop may cross into the next second once.
  EXPECT_GE(protobuf, 1u);
  EXPECT_LE(protobuf, 2u);
  EXPECT_EQ(rec->Count("after"), 0u);
}

TEST_F(GrpcServerTest, GracefulShutdownEndsStreamsAtOnceAndLetsUnaryCallsFinish) {
  FILE* pipe = popen(PeerCommand("drain").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_STREQ(line, "open\n");
  // Both calls must be in flight before the stop begins: the line above proves the stream, this
  // the unary call.
  data_->WaitBlocked();
  // A limit far beyond the test: the stream must end because the stop began, not by a timeout.
  std::jthread stop(
      [this] { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::hours(1)); });
  // Arrives while Apply is still held, which proves that streams do not wait for the unary calls.
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_STREQ(line, "stream ended\n");
  data_->Release();
  stop.join();
  std::string rest;
  while (fgets(line, sizeof line, pipe) != nullptr) rest += line;
  EXPECT_EQ(pclose(pipe), 0) << rest;
  EXPECT_EQ(rest, "ok\n");
  EXPECT_TRUE(data_->saw_cancel.load());
}

}  // namespace
}  // namespace korvane::grpcapi
