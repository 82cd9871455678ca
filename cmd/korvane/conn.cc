#include "cmd/korvane/conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace korvane::cmd {

namespace {

// A token file is small; anything past 1 MiB is not a token file.
platform::Result<std::string> ReadSmallFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Unexpected(platform::errors::FromErrno(errno, "open", path));
  std::string out;
  char buf[4096];
  while (out.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return platform::Unexpected(platform::errors::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

ConnFlags AddConnFlags(platform::flags::FlagSet& set) {
  return ConnFlags{set.String("addr", "127.0.0.1:7420", "server address"),
                   set.Bool("tls", false, "connect with TLS")};
}

std::optional<std::string> AdminToken(std::ostream& err) {
  const char* token = std::getenv("KORVANE_TOKEN");
  if (token != nullptr && *token != '\0') return std::string(token);
  const char* file = std::getenv("KORVANE_TOKEN_FILE");
  if (file != nullptr && *file != '\0') {
    auto content = ReadSmallFile(file);
    if (!content) {
      err << "korvane: KORVANE_TOKEN_FILE: " << content.error().Message() << "\n";
      return std::nullopt;
    }
    std::string all = std::move(*content);
    std::string_view text = platform::text::TrimSpace(all);
    text = platform::text::TrimSpace(text.substr(0, text.find('\n')));
    if (text.empty()) {
      err << "korvane: KORVANE_TOKEN_FILE: " << file << " is empty\n";
      return std::nullopt;
    }
    return std::string(text);
  }
  err << "korvane: set KORVANE_TOKEN to an admin token, or KORVANE_TOKEN_FILE to a file holding "
         "one\n";
  return std::nullopt;
}

std::unique_ptr<grpc::ClientContext> Conn::Context(std::chrono::milliseconds limit) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  ctx->AddMetadata("authorization", "Bearer " + token_);
  return ctx;
}

std::optional<Conn> NewConn(const std::string& address, bool tls, std::string token,
                            std::ostream& err) {
  // gRPC refuses anything older than TLS 1.2 on its own and checks the certificate's names
  // against the target's host.
  std::shared_ptr<grpc::ChannelCredentials> creds =
      tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
          : grpc::InsecureChannelCredentials();
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(address, creds);
  if (channel == nullptr) {
    err << "korvane: cannot make a client for " << address << "\n";
    return std::nullopt;
  }
  return Conn(std::move(channel), std::move(token));
}

std::optional<Conn> Dial(const std::string& address, bool tls, std::ostream& err) {
  std::optional<std::string> token = AdminToken(err);
  if (!token) return std::nullopt;
  return NewConn(address, tls, std::move(*token), err);
}

int Fail(std::ostream& err, const grpc::Status& status) {
  err << "korvane: " << status.error_message() << "\n";
  return 1;
}

}  // namespace korvane::cmd
