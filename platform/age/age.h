// File encryption in the age v1 format, X25519 recipients only, binary form only.
//
// A file is a text header (version line, one stanza per recipient that wraps the 16-byte file
// key, a MAC over the header) followed by a 16-byte nonce and the payload sealed with
// ChaCha20-Poly1305 in chunks of 64 KiB, the last chunk flagged final, so that truncation and
// reordering are detected. Writers produce exactly one X25519 stanza; readers pass over stanzas
// of other types and open the first X25519 stanza that the identity unwraps.
//
// Keys have a text form: recipients "age1..." (lower case), identities "AGE-SECRET-KEY-1..."
// (upper case). Error texts never quote a key or an identity-file line, since an identity is a
// secret and errors end up in logs.
//
// Thread-safety: keys are immutable values; a stream (EncryptWriter, DecryptReader) is used by
// one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace platform::age {

constexpr size_t kChunkSize = 64 << 10;
constexpr size_t kTagSize = 16;

// A file whose header unwraps with none of the identity's stanzas: most likely the wrong key.
const Error& ErrNoIdentityMatched();  // "no identity matched any of the recipients"
// Any damage: a header or payload that does not follow the format or does not authenticate.
const Error& ErrDamaged();  // "age: damaged or truncated file"

class X25519Recipient {
 public:
  explicit X25519Recipient(const std::array<uint8_t, 32>& public_key) : key_(public_key) {}
  // The text form "age1..." (case-sensitive, as the format's tools are).
  static Result<X25519Recipient> Parse(std::string_view text);

  const std::array<uint8_t, 32>& bytes() const { return key_; }
  std::string String() const;
  friend bool operator==(const X25519Recipient&, const X25519Recipient&) = default;

 private:
  std::array<uint8_t, 32> key_;
};

class X25519Identity {
 public:
  // A new identity from the operating system's secure random source.
  static Result<X25519Identity> Generate();
  // The 32 secret bytes as they are (X25519 clamps them when it uses them).
  static Result<X25519Identity> FromSecret(std::span<const uint8_t> secret);
  // The text form "AGE-SECRET-KEY-1..." (upper case only).
  static Result<X25519Identity> Parse(std::string_view text);

  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  ~X25519Identity();

  const X25519Recipient& recipient() const { return recipient_; }
  const std::array<uint8_t, 32>& secret() const { return secret_; }
  // The secret's text form: write it only where a secret belongs.
  std::string String() const;

 private:
  X25519Identity(const std::array<uint8_t, 32>& secret, const X25519Recipient& recipient)
      : secret_(secret), recipient_(recipient) {}
  std::array<uint8_t, 32> secret_;
  X25519Recipient recipient_;
};

// One identity line of an identity file. Only X25519 identities are usable here; post-quantum
// and plugin identities are recognised so that a caller can name them, but carry no key.
struct IdentityLine {
  int line = 0;                          // 1-based line number in the file
  std::optional<X25519Identity> x25519;  // absent for another identity type
};

// Parses identity-file text: lines split at LF (a CR before it dropped), empty lines and lines
// starting with '#' skipped, every other line one identity. A line that is no identity fails
// with its line number; the result may be empty.
Result<std::vector<IdentityLine>> ParseIdentityFile(std::string_view text);

// Fixed "random" inputs, so that tests can reproduce a file byte for byte. Never set otherwise.
struct FixedRandom {
  std::array<uint8_t, 16> file_key;
  std::array<uint8_t, 32> ephemeral_secret;
  std::array<uint8_t, 16> payload_nonce;
};

// Encrypts everything written to it into dst, which must outlive it. Close seals the final
// chunk; it does not close dst. A writer that failed, or is destroyed unclosed, has written an
// incomplete file.
class EncryptWriter final : public io::Writer {
 public:
  static Result<std::unique_ptr<EncryptWriter>> New(io::Writer& dst,
                                                    const X25519Recipient& recipient,
                                                    const FixedRandom* fixed = nullptr);
  ~EncryptWriter() override;
  EncryptWriter(const EncryptWriter&) = delete;
  EncryptWriter& operator=(const EncryptWriter&) = delete;

  Error Write(std::string_view data) override;
  [[nodiscard]] Error Close();

 private:
  struct State;
  explicit EncryptWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Decrypts a file read from src, which must outlive it. New reads and authenticates the header
// (a wrong key gives ErrNoIdentityMatched, a bad header ErrDamaged) and the nonce. Read hands
// out a chunk's bytes only after its tag verified; truncation, a chunk after the final one and
// trailing bytes fail with ErrDamaged, after the earlier chunks were handed out.
class DecryptReader final : public io::Reader {
 public:
  static Result<std::unique_ptr<DecryptReader>> New(io::Reader& src,
                                                    const X25519Identity& identity);
  ~DecryptReader() override;
  DecryptReader(const DecryptReader&) = delete;
  DecryptReader& operator=(const DecryptReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  explicit DecryptReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace platform::age
