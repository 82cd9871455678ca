// The one table of RPC methods that every transport dispatches through.
//
// Services hand themselves to a ServiceRegistrar with a ServiceDesc (what the
// service offers) and an implementation. The table's Registrar records
// each unary method and each server-streaming method, in registration order,
// under its full name ("/korvane.v1.DataService/Apply"), with request and
// response prototypes (so a transport can parse requests and build responses
// without knowing the types), the handler, the implementation and a latency
// slot of its own. The gRPC adapter and the wire protocol both serve the same
// table, so authentication, metrics and error mapping happen in one place.
//
// This header stays free of gRPC headers so that transports include it
// cheaply; messages are the generated protobuf classes, handled here through
// their common base.
//
// Thread-safety: a table is filled before serving starts and only read
// afterwards; Find and methods() are then safe from any thread. Handlers are
// called concurrently and must be thread-safe themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/api/rpc/status.h"
#include "internal/latency/hist.h"
#include "platform/sync/sync.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace korvane::auth {
struct Principal;
}  // namespace korvane::auth

namespace korvane::rpc {

using google::protobuf::Message;

// Request-scoped facts that a handler may read. The context is cancelled when
// the client goes away or its deadline passes.
struct CallContext {
  // The full method name being served.
  std::string method{};
  // The transport's text form of the client's address ("ipv4:127.0.0.1:5000").
  std::string peer{};
  // Request metadata (headers), keys in lower case.
  std::vector<std::pair<std::string, std::string>> metadata{};
  platform::sync::Context ctx = platform::sync::Context::Background();
  // The authenticated caller, set by the interceptor; nullptr for public methods.
  std::shared_ptr<const auth::Principal> principal{};
  // Trailers of a failed call, the last value per key; transports send them with the error.
  std::map<std::string, std::string> trailers{};

  // The first value of a metadata key, or nullptr.
  const std::string* Metadata(std::string_view key) const {
    for (const auto& [k, v] : metadata) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// The sending side of a server stream, as a transport provides it.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Sends one response message; blocks while the transport is busy. Returns
  // false once the stream can take no more (the client went away).
  virtual bool Send(const Message& message) = 0;
  // Sends the response headers now, once (later calls do nothing), so the client sees the
  // stream open before its first message. Returns false once the stream can take no more.
  virtual bool SendHeader() { return true; }
};

// A server stream that sends messages of one type.
template <typename T>
class ServerWriter {
 public:
  explicit ServerWriter(ServerStream& stream) : stream_(stream) {}
  bool Send(const T& message) { return stream_.Send(message); }
  bool SendHeader() { return stream_.SendHeader(); }

 private:
  ServerStream& stream_;
};

// Base of every service implementation; the handlers of a ServiceDesc cast
// it back to the service's own interface.
class Service {
 public:
  virtual ~Service() = default;
};

// Calls one unary method of `impl`. `request` is of the method's request type;
// on success the handler has filled `response`, which is of the response type
// and empty when passed in.
using UnaryHandler = Status (*)(Service& impl, CallContext& call, const Message& request,
                                Message& response);
// The answer of a unary call started through an AsyncUnaryHandler; runs exactly once.
using UnaryDone = std::move_only_function<void(Status)>;
// Starts one unary method of `impl`, as UnaryHandler, answering through `done` instead: on the
// calling thread or later on another (once a synced write is durable). The call, the request
// and the response must live until done has run; the response is filled before it runs. done
// may run on the store's completion thread: it must be short and must not block.
using AsyncUnaryHandler = void (*)(Service& impl, CallContext& call, const Message& request,
                                   Message& response, UnaryDone done);
// Calls one server-streaming method of `impl`; returns the status that ends the stream.
using StreamHandler = Status (*)(Service& impl, CallContext& call, const Message& request,
                                 ServerStream& stream);

struct MethodDesc {
  std::string_view name;  // short name, "Apply"
  const Message* request_prototype;
  const Message* response_prototype;
  UnaryHandler handler;
};

// A stream of the description. Only streams that stream from the server and
// not from the client are served through the table; other kinds are skipped.
struct StreamDesc {
  std::string_view name;
  const Message* request_prototype;
  const Message* response_prototype;
  StreamHandler handler;
  bool server_streams = true;
  bool client_streams = false;
};

struct ServiceDesc {
  std::string_view service_name;    // "korvane.v1.DataService"
  std::vector<MethodDesc> methods;  // unary methods in schema order
  std::vector<StreamDesc> streams;  // streaming methods in schema order
  std::string_view metadata;        // the schema file, "korvane/v1/data.proto"
};

// Takes services; implemented by the table's Registrar and by test doubles.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) = 0;
};

// One served method. Exactly one of unary and stream is set.
struct Method {
  std::string full_name;  // "/korvane.v1.DataService/Apply"
  std::shared_ptr<Service> impl;
  const Message* request_prototype = nullptr;
  const Message* response_prototype = nullptr;
  UnaryHandler unary = nullptr;
  StreamHandler stream = nullptr;
  // The asynchronous form of unary, for a method whose call mostly waits for a synced commit:
  // transports start it on the thread that read the request and answer from its completion.
  // Set by MethodTable::SetAsync; nullptr for most.
  AsyncUnaryHandler async_unary = nullptr;
  // Latency of every call of the method.
  std::unique_ptr<latency::Hist> latency;
  // A read answered from memory (the record cache, a leaderboard index) in microseconds:
  // transports run it on the thread that read the request rather than hand it to a worker,
  // which would cost more than the call. Set by MethodTable::Add from the name.
  bool quick = false;

  bool server_streaming() const { return stream != nullptr; }
  // A fresh, empty request message owned by the caller.
  std::unique_ptr<Message> NewRequest() const;
  std::unique_ptr<Message> NewResponse() const;
  // REQUIRES: !server_streaming(); request of the request type, response a fresh NewResponse().
  Status CallUnary(CallContext& call, const Message& request, Message& response) const {
    return unary(*impl, call, request, response);
  }
  // As CallUnary, through async_unary when the method has one.
  void StartUnary(CallContext& call, const Message& request, Message& response,
                  UnaryDone done) const {
    if (async_unary != nullptr) return async_unary(*impl, call, request, response, std::move(done));
    done(unary(*impl, call, request, response));
  }
  // REQUIRES: server_streaming(); request of the request type.
  Status CallStream(CallContext& call, const Message& request, ServerStream& out) const {
    return stream(*impl, call, request, out);
  }
};

// Runs around every call of every transport: authentication, the role test, metrics and the
// mapping of errors. Implementations are safe for concurrent calls.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Calls method's unary handler, or refuses.
  virtual Status Unary(CallContext& call, const Method& method, const Message& request,
                       Message& response) = 0;
  // As Unary, answering through done (Method::StartUnary). The default runs Unary.
  virtual void UnaryAsync(CallContext& call, const Method& method, const Message& request,
                          Message& response, UnaryDone done) {
    done(Unary(call, method, request, response));
  }
  // Runs method's stream handler, or refuses.
  virtual Status Stream(CallContext& call, const Method& method, const Message& request,
                        ServerStream& out) = 0;
  // The answer to a call of call.method, which no table holds.
  virtual Status Unknown(CallContext& call) = 0;
};

// The methods in registration order, found by full name. Not copyable: the
// entries' addresses stay valid for the table's lifetime.
class MethodTable {
 public:
  MethodTable() = default;
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // Appends a method. A full name registered twice is a programming error and panics.
  const Method& Add(Method method);
  // Gives a registered unary method its asynchronous form; a name not registered panics.
  void SetAsync(std::string_view full_name, AsyncUnaryHandler handler);
  // nullptr when no such method is registered.
  const Method* Find(std::string_view full_name) const;
  const std::deque<Method>& methods() const { return methods_; }
  size_t size() const { return methods_.size(); }

 private:
  std::deque<Method> methods_;
  std::unordered_map<std::string_view, const Method*> by_name_;  // keys point into methods_
};

// The table's registrar: records every unary method and every stream that
// streams from the server only, in the order of the description, into its
// table. Both transports serve the table, so registering here is also the
// registration with the gRPC and the wire server. It has no failure of its own.
class Registrar final : public ServiceRegistrar {
 public:
  explicit Registrar(MethodTable& table) : table_(table) {}
  void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) override;

 private:
  MethodTable& table_;
};

// "/" + service + "/" + method.
std::string FullMethodName(std::string_view service, std::string_view method);

// The host of "host:port", "[v6]:port" or an address without a port.
std::string ClientHost(const std::string& remote);

}  // namespace korvane::rpc
