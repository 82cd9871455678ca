/*
 * Turns service descriptions into the entries that calls are dispatched through, and looks them up
 * by full name. Registrar walks a ServiceDesc, builds each entry's name with FullMethodName and
 * passes it to MethodTable::Add, which stores it and indexes it for Find. SetAsync works on an
 * entry already stored, so it has to run after the service is registered.
 */
#include "internal/api/rpc/method_table.h"

#include <google/protobuf/message.h>

#include "platform/errors/errors.h"

namespace korvane::rpc {

// Message::New on the prototype makes an empty message of the same concrete type, so the caller
// needs no knowledge of that type.
std::unique_ptr<Message> Method::NewRequest() const {
  return std::unique_ptr<Message>(request_prototype->New());
}

std::unique_ptr<Message> Method::NewResponse() const {
  return std::unique_ptr<Message>(response_prototype->New());
}

namespace {

bool Quick(std::string_view full_name) {
  return full_name == "/korvane.v1.DataService/Get" || full_name == "/korvane.v1.DataService/Top" ||
         full_name == "/korvane.v1.DataService/Rank";
}

}  // namespace

const Method& MethodTable::Add(Method method) {
  if (by_name_.contains(method.full_name)) {
    platform::Panicf("method %s registered twice", method.full_name.c_str());
  }
  // Computed here, so a value the caller put in quick is overwritten; a stream never gets it,
  // whatever its name.
  method.quick = method.unary != nullptr && Quick(method.full_name);
  Method& added = methods_.emplace_back(std::move(method));
  // The key must view the stored entry's name, since the parameter has been moved from. A deque
  // keeps its elements in place when it grows at the end, so keys and pointers stay valid.
  by_name_.emplace(added.full_name, &added);
  return added;
}

void MethodTable::SetAsync(std::string_view full_name, AsyncUnaryHandler handler) {
  auto it = by_name_.find(full_name);
  // A stream is found by name but has no unary handler, so it panics like an unknown name.
  if (it == by_name_.end() || it->second->unary == nullptr) {
    platform::Panicf("no unary method %.*s", static_cast<int>(full_name.size()), full_name.data());
  }
  // The table owns its entries; only their lookup hands them out const.
  const_cast<Method*>(it->second)->async_unary = handler;
}

const Method* MethodTable::Find(std::string_view full_name) const {
  auto it = by_name_.find(full_name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::string FullMethodName(std::string_view service, std::string_view method) {
  std::string name;
  // The 2 is for the two slashes.
  name.reserve(service.size() + method.size() + 2);
  name.append("/").append(service).append("/").append(method);
  return name;
}

void Registrar::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) {
  for (const MethodDesc& m : desc.methods) {
    // Each entry holds its own reference to impl, which keeps the service alive as long as the
    // table.
    table_.Add(Method{
        .full_name = FullMethodName(desc.service_name, m.name),
        .impl = impl,
        .request_prototype = m.request_prototype,
        .response_prototype = m.response_prototype,
        .unary = m.handler,
        .latency = std::make_unique<latency::Hist>(),
    });
  }
  for (const StreamDesc& s : desc.streams) {
    if (!s.server_streams || s.client_streams) continue;
    table_.Add(Method{
        .full_name = FullMethodName(desc.service_name, s.name),
        .impl = impl,
        .request_prototype = s.request_prototype,
        .response_prototype = s.response_prototype,
        .stream = s.handler,
        .latency = std::make_unique<latency::Hist>(),
    });
  }
}

std::string ClientHost(const std::string& remote) {
  if (remote.starts_with("[")) {
    size_t close = remote.find("]:");
    // For "[::1]:5000" close is 4, so three characters from index 1 give "::1".
    if (close != std::string::npos) return remote.substr(1, close - 1);
    return remote;
  }
  size_t colon = remote.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

}  // namespace korvane::rpc
