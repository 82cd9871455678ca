// Declarations shared by the two translation units that hold the HTTP library: the server and
// the WebSocket connections. Nothing else includes this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/api/httpapi/api.h"
#include "internal/api/httpapi/conn_stream.h"

namespace korvane::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Serves one WebSocket connection from its upgrade request to its end; the request was routed
// to the WebSocket endpoint. Refusals before the upgrade are answered on the stream as HTTP.
asio::awaitable<void> ServeWebSocket(API* api, ConnStream stream,
                                     http::request<http::string_body> upgrade, Request req);

}  // namespace korvane::httpapi
