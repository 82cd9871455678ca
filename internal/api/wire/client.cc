/*
 * Speaks the client side of the frame protocol over one connection. Connect sends a hello and
 * turns the welcome into a map from method name to index; Send puts that index in a request, and
 * Call reads frames until one ends its call.
 */
#include "internal/api/wire/client.h"

namespace korvane::wire {

Result<std::unique_ptr<Client>> Client::Connect(const std::string& address,
                                                const std::string& token) {
  using platform::Unexpected;
  auto conn = Dial(address);
  if (!conn) return Unexpected(conn.error());
  // The constructor is private, hence new and not make_unique. Every early return below destroys
  // the client with its connection.
  std::unique_ptr<Client> c(new Client(std::move(*conn)));
  v1::WireHello hello;
  hello.set_protocol_version(1);
  hello.set_token(token);
  std::string f = Header(kFrameHello);
  if (!AppendMessage(f, hello)) return Unexpected(platform::errors::New("wire: encode hello"));
  Finish(f);
  if (Error err = c->conn_->Write(f); err) return Unexpected(err);
  auto w = c->reader_.Next();
  if (!w) return Unexpected(w.error());
  if (w->type == kFrameError) {
    auto e = ErrorOf(*w);
    if (!e) return Unexpected(e.error());
    return Unexpected(
        platform::errors::Newf("wire: refused with code %u: %s", e->code(), e->message().c_str()));
  }
  // The type is tested first, so only a welcome is parsed; one that does not parse gives this same
  // error.
  if (w->type != kFrameWelcome ||
      !c->welcome_.ParseFromArray(w->body.data(), static_cast<int>(w->body.size()))) {
    return Unexpected(platform::errors::Newf("wire: expected a welcome, got frame type %d",
                                             static_cast<int>(w->type)));
  }
  // A method's index is its position in the welcome's list.
  for (int i = 0; i < c->welcome_.methods_size(); i++) {
    c->index_.emplace(c->welcome_.methods(i), static_cast<uint16_t>(i));
  }
  return c;
}

std::optional<uint16_t> Client::Index(std::string_view method) const {
  auto it = index_.find(std::string(method));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// The body is call id, index, timeout and message, high bytes first: index 258 goes out as 1, 2.
Error Client::Send(uint32_t id, uint16_t index, const google::protobuf::Message* request,
                   uint32_t timeout_ms) {
  std::string f = Header(kFrameRequest);
  AppendCallID(f, id);
  f.push_back(static_cast<char>(index >> 8));
  f.push_back(static_cast<char>(index));
  for (int sh = 24; sh >= 0; sh -= 8) f.push_back(static_cast<char>(timeout_ms >> sh));
  if (request != nullptr && !AppendMessage(f, *request)) {
    return platform::errors::New("wire: encode request");
  }
  Finish(f);
  return conn_->Write(f);
}

Error Client::Cancel(uint32_t id) {
  std::string f = Header(kFrameCancel);
  AppendCallID(f, id);
  Finish(f);
  return conn_->Write(f);
}

Result<Frame> Client::Call(uint32_t id, uint16_t index, const google::protobuf::Message* request,
                           uint32_t timeout_ms) {
  if (Error err = Send(id, index, request, timeout_ms); err) return platform::Unexpected(err);
  for (;;) {
    auto f = Next();
    if (!f) return f;
    // An error frame is also a successful Result, so callers must check the type.
    if (CallID(*f) == id && (f->type == kFrameResponse || f->type == kFrameError)) return f;
  }
}

uint32_t Client::CallID(const Frame& f) {
  if (f.body.size() < 4) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(f.body.data());
  // Widened before shifting, since a promoted int could overflow at 24 bits.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

Result<v1::WireError> Client::ErrorOf(const Frame& f) {
  v1::WireError e;
  // The message follows the 4-byte call id; checking the size first keeps the length from going
  // negative.
  if (f.type != kFrameError || f.body.size() < 4 ||
      !e.ParseFromArray(f.body.data() + 4, static_cast<int>(f.body.size()) - 4)) {
    return platform::Unexpected(platform::errors::New("wire: not an error frame"));
  }
  return e;
}

}  // namespace korvane::wire
