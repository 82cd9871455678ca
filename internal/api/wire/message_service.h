// Server side of the message service: publish and subscribe over named channels.
//
// MessageServiceServer is the interface an implementation derives from; every method
// that it does not override answers code 12 "method NAME not implemented".
// RegisterMessageServiceServer hands an implementation to a registrar.
#pragma once

#include <memory>

#include "internal/api/wire/method_table.h"
#include "korvane/v1/messages.pb.h"

namespace korvane::wire {

// Methods are called concurrently from the transports' threads.
class MessageServiceServer : public Service {
 public:
  static constexpr std::string_view kServiceName = "korvane.v1.MessageService";

  virtual StatusOr<v1::PublishResponse> Publish(CallContext& call,
                                                const v1::PublishRequest& request);
  virtual Status Subscribe(CallContext& call, const v1::SubscribeRequest& request,
                           ServerWriter<v1::ChannelMessage>& stream);
};

// Unary methods and streams in schema order; metadata "korvane/v1/messages.proto".
const ServiceDesc& MessageServiceDesc();

void RegisterMessageServiceServer(ServiceRegistrar& registrar,
                                  std::shared_ptr<MessageServiceServer> impl);

}  // namespace korvane::wire
