// For the tests of the history, rollback and purge tools: an in-process gRPC server whose data,
// history and admin services answer what the test sets and remember what they were asked.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/korvane/entry.h"
#include "korvane/v1/admin.grpc.pb.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/history.grpc.pb.h"

namespace korvane::cmd::testing {

// One object implements the three services, so a test has its answers and records in one place.
// gRPC calls the handlers on its own threads: they only read the answers, and they append to the
// records under mu. Tests read the records without the lock, once the tool has returned.
class ToolServer final : public v1::DataService::Service,
                         public v1::HistoryService::Service,
                         public v1::AdminService::Service {
 public:
  // What the services answer; set before the tool runs.
  std::vector<v1::Collection> collections;
  v1::ListHistoryResponse history;
  std::vector<v1::RollbackProgress> progress;
  v1::PurgePlayerResponse purged;
  grpc::Status status;  // the ending of every call

  // What they were asked.
  std::mutex mu;
  std::vector<v1::ListHistoryRequest> history_asked;
  std::vector<v1::RollbackRequest> rollback_asked;
  std::vector<v1::PurgePlayerRequest> purge_asked;
  std::vector<std::string> tokens;

  grpc::Status ListCollections(grpc::ServerContext* ctx, const v1::ListCollectionsRequest* req,
                               v1::ListCollectionsResponse* resp) override {
    Seen(ctx);
    for (const v1::Collection& c : collections) {
      // An empty namespace in the request selects the collections of all namespaces.
      if (req->namespace_().empty() || c.namespace_() == req->namespace_()) {
        *resp->add_collections() = c;
      }
    }
    // Leaves status aside, so a test that sets an error still gets past the collection look-up and
    // meets the error in the call that follows.
    return grpc::Status::OK;
  }
  grpc::Status ListHistory(grpc::ServerContext* ctx, const v1::ListHistoryRequest* req,
                           v1::ListHistoryResponse* resp) override {
    // Must come before the lock below: Seen takes mu itself, and std::mutex cannot be locked twice
    // by one thread.
    Seen(ctx);
    std::lock_guard l(mu);
    // Recorded before status is looked at, so refused requests can be inspected too.
    history_asked.push_back(*req);
    if (!status.ok()) return status;
    *resp = history;
    return grpc::Status::OK;
  }
  grpc::Status Rollback(grpc::ServerContext* ctx, const v1::RollbackRequest* req,
                        grpc::ServerWriter<v1::RollbackProgress>* w) override {
    Seen(ctx);
    {
      // Held only for the record, not while the progress messages are streamed.
      std::lock_guard l(mu);
      rollback_asked.push_back(*req);
    }
    // The messages go out before the status, so an error in status gives a stream that breaks off
    // after some progress.
    for (const v1::RollbackProgress& p : progress) w->Write(p);
    return status;
  }
  grpc::Status PurgePlayer(grpc::ServerContext* ctx, const v1::PurgePlayerRequest* req,
                           v1::PurgePlayerResponse* resp) override {
    Seen(ctx);
    std::lock_guard l(mu);
    purge_asked.push_back(*req);
    if (!status.ok()) return status;
    *resp = purged;
    return grpc::Status::OK;
  }

 private:
  void Seen(grpc::ServerContext* ctx) {
    std::lock_guard l(mu);
    // gRPC metadata keys are lower case. A call without the header is recorded as "", so tokens
    // has one entry for each call.
    auto it = ctx->client_metadata().find("authorization");
    tokens.emplace_back(it == ctx->client_metadata().end()
                            ? ""
                            : std::string(it->second.data(), it->second.size()));
  }
};

// A ToolServer on 127.0.0.1, and the tools run against it with KORVANE_TOKEN set.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, which gRPC stores in port_ when the server starts;
    // Run reads it from there.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Each of the three bases brings its own grpc::Service, so converting &fake_ directly would be
    // ambiguous; the cast picks one.
    b.RegisterService(static_cast<v1::DataService::Service*>(&fake_));
    b.RegisterService(static_cast<v1::HistoryService::Service*>(&fake_));
    b.RegisterService(static_cast<v1::AdminService::Service*>(&fake_));
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    setenv("KORVANE_TOKEN", "krv_test_secret", 1);
  }
  void TearDown() override {
    server_->Shutdown();
    unsetenv("KORVANE_TOKEN");
  }
  struct Ran {
    int code;
    std::string out, err;
  };
  // Calls the tool directly, without the dispatch on the subcommand name, and puts the connection
  // flags ahead of the test's own arguments.
  Ran Run(const Tool& tool, std::vector<std::string> args) {
    args.insert(args.begin(), {"-addr", "127.0.0.1:" + std::to_string(port_)});
    std::ostringstream out, err;
    int code = tool(args, out, err);
    return Ran{code, out.str(), err.str()};
  }
  // Without the connection flags, for what must fail before dialling.
  Ran RunBare(const Tool& tool, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = tool(args, out, err);
    return Ran{code, out.str(), err.str()};
  }
  void AddCollection(const std::string& ns, const std::string& name, v1::CollectionKind kind) {
    v1::Collection c;
    c.set_namespace_(ns);
    c.set_name(name);
    c.set_kind(kind);
    fake_.collections.push_back(c);
  }

  // Declared before server_ and therefore destroyed after it: the services must outlive the server
  // that calls them.
  ToolServer fake_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace korvane::cmd::testing
