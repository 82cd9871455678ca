/*
 * Supplies the message service's fallback answers and its descriptor, which pairs the unary
 * Publish with the streaming Subscribe. Both entries point to virtual members, so registering a
 * derived object routes calls to its overrides.
 */
#include "internal/api/wire/message_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::wire {

StatusOr<v1::PublishResponse> MessageServiceServer::Publish(CallContext&,
                                                            const v1::PublishRequest&) {
  return std::unexpected(Unimplemented("Publish"));
}

// Ends the stream at once with an error and sends no channel message.
Status MessageServiceServer::Subscribe(CallContext&, const v1::SubscribeRequest&,
                                       ServerWriter<v1::ChannelMessage>&) {
  return Unimplemented("Subscribe");
}

const ServiceDesc& MessageServiceDesc() {
  static const ServiceDesc desc{
      .service_name = MessageServiceServer::kServiceName,
      .methods =
          {
              UnaryMethod<&MessageServiceServer::Publish>("Publish"),
          },
      .streams =
          {
              ServerStreamMethod<&MessageServiceServer::Subscribe>("Subscribe"),
          },
      .metadata = "korvane/v1/messages.proto",
  };
  return desc;
}

void RegisterMessageServiceServer(ServiceRegistrar& registrar,
                                  std::shared_ptr<MessageServiceServer> impl) {
  // The descriptor is a static shared by all registrations; only the implementation is handed
  // over.
  registrar.RegisterService(MessageServiceDesc(), std::move(impl));
}

}  // namespace korvane::wire
