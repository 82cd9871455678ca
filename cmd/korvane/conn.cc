/*
 * Builds the gRPC client that the command-line tools use and turns its failures into advice. Dial
 * takes the admin token from the environment first and then makes the channel from the parsed
 * flags, so a missing token ends the tool before any client exists. For each call, Conn::Context
 * makes a fresh CallContext with the token, a deadline and a link to the tool's interrupt. A
 * failed status goes to Fail, which reports an interrupt ahead of the call's own error.
 */
#include "cmd/korvane/conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "cmd/korvane/interrupt.h"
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
  // The size is tested before each read, so a longer file comes back cut off near 1 MiB, not as an
  // error; the result can pass the limit by less than one buffer.
  while (out.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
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

// The fields point at flag values, so read them only after set has parsed the arguments.
ConnFlags AddConnFlags(platform::flags::FlagSet& set) {
  return ConnFlags{
      set.String("addr", "127.0.0.1:7420", "server address"),
      set.Bool("tls", false, "connect with TLS"),
      set.String("ca", "",
                 "PEM file of the certificate authority that signed the server's certificate, "
                 "for a private CA (implies -tls; default: the file KORVANE_CA names)")};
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
    // The first trim drops leading blank lines, so the cut falls after the first line with text;
    // the second drops the spaces left around it. "\n abc \nnote" becomes "abc \nnote", then "abc
    // ", then "abc". Without a newline, find gives npos and the whole text stays.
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

CallContext::CallContext() : tool_(ToolContext()) {
  // Runs at once when the tool was interrupted already: the call then ends as it starts.
  cancel_id_ = tool_.AfterFunc([this] { TryCancel(); });
}

// The callback holds this, so it is withdrawn here, before the ClientContext base is destroyed.
CallContext::~CallContext() { tool_.StopAfterFunc(cancel_id_); }

std::unique_ptr<CallContext> Conn::Context(std::chrono::milliseconds limit) const {
  auto ctx = std::make_unique<CallContext>();
  // The deadline is a point in time, so limit runs from the making of the context, not from the
  // start of the call. A gRPC client context serves one call, so take a new one for each.
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  ctx->AddMetadata("authorization", "Bearer " + token_);
  return ctx;
}

std::string Conn::CallError(const grpc::Status& status) const {
  const std::string& msg = status.error_message();
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return msg;
  // The TLS library's reasons read "certificate verify failed" or CERTIFICATE_VERIFY_FAILED,
  // by its version.
  std::string lower = msg;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The tests run from specific to general: a message may open with "failed to connect to all
  // addresses" and give the TLS reason after it, and the last test would then hide that reason.
  // Each answer ends with the original message.
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("certificate verify failed") || has("certificate_verify_failed")) {
    return "the certificate of the server at " + address_ +
           " is not trusted here: give the CA that signed it with -ca or KORVANE_CA: " + msg;
  }
  if (tls_ && (has("wrong version number") || has("wrong_version_number"))) {
    return "the server at " + address_ + " does not speak TLS: drop -tls: " + msg;
  }
  if (!tls_ && (has("socket closed") || has("connection reset"))) {
    return "the server at " + address_ + " speaks TLS: add -tls: " + msg;
  }
  if (has("failed to connect to all addresses") || has("connection refused") ||
      has("dns resolution failed")) {
    return "cannot reach korvane at " + address_ + " (is the server running? use -addr): " + msg;
  }
  return msg;
}

std::optional<Conn> NewConn(const std::string& address, bool tls, std::string token,
                            std::ostream& err, const std::string& ca_file) {
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (tls) {
    // gRPC refuses anything older than TLS 1.2 on its own and checks the certificate's names
    // against the target's host.
    grpc::SslCredentialsOptions opts;
    // Order of choice: ca_file, then the file KORVANE_CA names, then gRPC's default roots. The
    // variable is read only when TLS is already on; it does not turn TLS on.
    std::string ca = ca_file;
    if (ca.empty()) {
      const char* env = std::getenv(kCAEnv);
      if (env != nullptr) ca = env;
    }
    if (!ca.empty()) {
      auto pem = ReadSmallFile(ca.c_str());
      if (!pem) {
        err << "korvane: CA file: " << pem.error().Message() << "\n";
        return std::nullopt;
      }
      // Without a certificate gRPC would fail every handshake with a message about roots.
      if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        err << "korvane: CA file " << ca << " holds no PEM certificate\n";
        return std::nullopt;
      }
      opts.pem_root_certs = std::move(*pem);
    }
    creds = grpc::SslCredentials(opts);
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(address, creds);
  if (channel == nullptr) {
    err << "korvane: cannot make a client for " << address << "\n";
    return std::nullopt;
  }
  return Conn(std::move(channel), std::move(token), address, tls);
}

std::optional<Conn> NewConn(const ConnFlags& flags, std::string token, std::ostream& err) {
  return NewConn(*flags.addr, *flags.tls || !flags.ca->empty(), std::move(token), err, *flags.ca);
}

std::optional<Conn> Dial(const ConnFlags& flags, std::ostream& err) {
  std::optional<std::string> token = AdminToken(err);
  if (!token) return std::nullopt;
  return NewConn(flags, std::move(*token), err);
}

int Fail(std::ostream& err, const grpc::Status& status) {
  // Tested first because an interrupt cancels the running call, whose status would then read like
  // a failure of the server.
  if (Interrupted()) return InterruptedExit(err);
  err << "korvane: " << status.error_message() << "\n";
  return 1;
}

int Fail(std::ostream& err, const Conn& conn, const grpc::Status& status) {
  if (Interrupted()) return InterruptedExit(err);
  err << "korvane: " << conn.CallError(status) << "\n";
  return 1;
}

}  // namespace korvane::cmd
