// Builds the entries of a ServiceDesc from the typed operations of a service
// interface. Used by the service description files only.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>
#include <utility>

#include "internal/api/rpc/method_table.h"

namespace korvane::rpc {

template <auto Fn>
struct UnaryTraits;

template <typename Impl, typename Req, typename Resp,
          StatusOr<Resp> (Impl::*Fn)(CallContext&, const Req&)>
struct UnaryTraits<Fn> {
  static Status Call(Service& impl, CallContext& call, const Message& request, Message& response) {
    StatusOr<Resp> result = (static_cast<Impl&>(impl).*Fn)(call, static_cast<const Req&>(request));
    if (!result) {
      // An error without a code would reach the client as success with an empty response.
      if (result.error().ok())
        return Status(StatusCode::kUnknown, "handler failed without a status");
      return std::move(result.error());
    }
    static_cast<Resp&>(response) = std::move(*result);
    return Status();
  }
  static MethodDesc Desc(std::string_view name) {
    return MethodDesc{name, &Req::default_instance(), &Resp::default_instance(), &Call};
  }
};

template <auto Fn>
struct StreamTraits;

template <typename Impl, typename Req, typename Resp,
          Status (Impl::*Fn)(CallContext&, const Req&, ServerWriter<Resp>&)>
struct StreamTraits<Fn> {
  static Status Call(Service& impl, CallContext& call, const Message& request,
                     ServerStream& stream) {
    ServerWriter<Resp> writer(stream);
    return (static_cast<Impl&>(impl).*Fn)(call, static_cast<const Req&>(request), writer);
  }
  static StreamDesc Desc(std::string_view name) {
    return StreamDesc{name, &Req::default_instance(), &Resp::default_instance(), &Call};
  }
};

template <auto Fn>
MethodDesc UnaryMethod(std::string_view name) {
  return UnaryTraits<Fn>::Desc(name);
}

template <auto Fn>
StreamDesc ServerStreamMethod(std::string_view name) {
  return StreamTraits<Fn>::Desc(name);
}

}  // namespace korvane::rpc
