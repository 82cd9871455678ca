/*
 * Encrypts and decrypts streams in the age format for X25519 keys, and reads and generates those
 * keys. Encryption wraps a 16-byte file key for the recipient, writes the header with its MAC and
 * a payload nonce, then seals the plaintext chunk by chunk. Decryption runs the same steps
 * backwards: it finds a stanza that the identity opens, checks the header MAC with the file key
 * found there, and only then derives the payload key. Both directions keep a cipher context, a
 * chunk counter and a sticky error in a State, so chunks have to be handled strictly in order. A
 * written file is complete only after Close, which seals the chunk marked final.
 */
#include "platform/age/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/age/bech32.h"
#include "platform/age/header.h"

namespace platform::age {
namespace {

using Key32 = std::array<uint8_t, 32>;

// Parsing compares the decoded prefix with these exactly, so a recipient given where a secret key
// belongs is refused as an unknown type, and the other way round.
constexpr std::string_view kRecipientHRP = "age";
constexpr std::string_view kIdentityHRP = "AGE-SECRET-KEY-";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
// What a full chunk takes up in the file: the ciphertext is as long as the plaintext, and the tag
// follows it.
constexpr size_t kSealedChunk = kChunkSize + kTagSize;
// Bytes asked for at a time while looking for the header's end. Whatever is read beyond the header
// is handed on to the payload nonce and the first chunk, because the source is not rewound.
constexpr size_t kHeaderReadSize = 4096;

// Wraps ErrDamaged, so that the refusals built here share one sentinel and differ in their
// message.
Error Damaged(std::string what) { return errors::WrapWithMessage(ErrDamaged(), "age: " + what); }

// A failure inside OpenSSL: its error queue is left empty for the next user on this thread.
Error CryptoFailure(const char* what) {
  ERR_clear_error();
  return errors::Newf("age: %s failed", what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
// Freeing a cipher context also clears the key material held in it, so a writer or reader needs no
// extra step for the key inside its ctx.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The public key that belongs to scalar. OpenSSL computes it when the raw private key is loaded,
// so reading it back is enough.
Result<Key32> X25519Base(const Key32& scalar) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Key32 out;
  size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32) {
    return Unexpected(CryptoFailure("X25519"));
  }
  return out;
}

// X25519(scalar, point); refuses low-order points, whose shared secret is all zero.
Result<Key32> X25519(const Key32& scalar, std::span<const uint8_t> point) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!priv || !peer) return Unexpected(CryptoFailure("X25519"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key32 out;
  size_t len = out.size();
  // A failed derivation is reported as damage rather than as an OpenSSL failure, since OpenSSL
  // itself refuses a peer point that yields an all-zero secret. The comparison below holds the
  // same rule should the derivation succeed with zeros.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32) {
    ERR_clear_error();
    return Unexpected(Damaged("X25519 share of low order"));
  }
  static constexpr Key32 kZero{};
  if (CRYPTO_memcmp(out.data(), kZero.data(), 32) == 0) {
    return Unexpected(Damaged("X25519 share of low order"));
  }
  return out;
}

// HKDF-SHA256 with a 32-byte result. The info string separates the uses: the same file key gives
// unrelated keys for "header" and "payload".
Result<Key32> HKDF(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                   std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once, also when
  // the context could not be made; freeing null does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Unexpected(CryptoFailure("HKDF"));
  // Room for the longest list: digest, key, salt, info and the end marker. Without a salt the end
  // marker simply comes one place earlier.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                           ikm.size());
  // An empty salt equals the digest's length of zeros; OpenSSL refuses a zero-length one.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                             salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                           info.size());
  *p = OSSL_PARAM_construct_end();
  Key32 out;
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Unexpected(CryptoFailure("HKDF"));
  return out;
}

Result<Key32> HMACSHA256(const Key32& key, std::string_view data) {
  Key32 out;
  unsigned len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != 32) {
    return Unexpected(CryptoFailure("HMAC"));
  }
  return out;
}

// ChaCha20-Poly1305 without additional data. A context keyed once takes a new nonce per call.
Error Seal(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t nonce[12], std::string_view in,
           char* out) {
  // out needs in.size() + kTagSize bytes, as the tag is put right behind the ciphertext. A null
  // key also passes a null cipher, which makes OpenSSL keep the key already in ctx and change only
  // the nonce; the first call on a context must therefore bring a key. Empty input skips the
  // update and yields the tag alone.
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx, key != nullptr ? EVP_chacha20_poly1305() : nullptr, nullptr, key,
                         nonce) != 1 ||
      (!in.empty() && EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out), &len,
                                        reinterpret_cast<const uint8_t*>(in.data()),
                                        static_cast<int>(in.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1) {
    return CryptoFailure("seal");
  }
  return Error();
}

// Opens sealed (ciphertext + tag) into out; false when it does not authenticate.
bool Open(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t nonce[12], std::string_view sealed,
          char* out) {
  // Too short to hold even a tag; without this check the subtraction below would wrap around.
  if (sealed.size() < kTagSize) return false;
  size_t n = sealed.size() - kTagSize;
  int len = 0, fin = 0;
  // The update writes plaintext to out before the final step has checked the tag, so a caller must
  // not use out when this returns false. The tag has to be set before the final step, which
  // compares it.
  bool ok = EVP_DecryptInit_ex(ctx, key != nullptr ? EVP_chacha20_poly1305() : nullptr, nullptr,
                               key, nonce) == 1 &&
            (n == 0 || EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out), &len,
                                         reinterpret_cast<const uint8_t*>(sealed.data()),
                                         static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                const_cast<char*>(sealed.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out) + len, &fin) == 1;
  // A mismatch is an ordinary outcome, for example a stanza meant for someone else, so OpenSSL's
  // error queue is emptied instead of being left for a later call to find.
  if (!ok) ERR_clear_error();
  return ok;
}

Result<CipherCtx> NewCipherCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Unexpected(CryptoFailure("cipher context"));
  return ctx;
}

// Chunk nonce: an 11-byte big-endian counter and the final flag.
void ChunkNonce(uint64_t counter, bool final, uint8_t nonce[12]) {
  // The counter's eight bytes fill positions 3 to 10 and positions 0 to 2 stay zero. Counter 258
  // as the final chunk gives nonce[9] = 1, nonce[10] = 2 and nonce[11] = 1. As the flag is part of
  // the nonce, a non-final chunk does not authenticate as the final one, which is how a file cut
  // at a chunk boundary is noticed.
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; i++) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  nonce[11] = final ? 1 : 0;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::string out(reinterpret_cast<const char*>(a.data()), a.size());
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
  return out;
}

}  // namespace

// Kept apart from ErrDamaged: the header parsed, but none of its X25519 stanzas opened with this
// identity, or it has none. The local static is built on first use, so it does not depend on the
// initialization order of other files.
const Error& ErrNoIdentityMatched() {
  static const Error e = errors::New("no identity matched any of the recipients");
  return e;
}

const Error& ErrDamaged() {
  static const Error e = errors::New("age: damaged or truncated file");
  return e;
}

// Keys

Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  auto d = bech32::Decode(text);
  if (!d) return Unexpected(errors::New("malformed recipient"));
  if (d->hrp != kRecipientHRP) return Unexpected(errors::New("unknown recipient type"));
  // The copy below writes into a fixed 32-byte array, so the length must be settled first.
  if (d->data.size() != 32) return Unexpected(errors::New("malformed recipient"));
  Key32 k;
  std::copy(d->data.begin(), d->data.end(), k.begin());
  return X25519Recipient(k);
}

std::string X25519Recipient::String() const { return bech32::Encode(kRecipientHRP, key_, false); }

Result<X25519Identity> X25519Identity::Generate() {
  Key32 secret;
  if (RAND_bytes(secret.data(), secret.size()) != 1) {
    return Unexpected(CryptoFailure("random source"));
  }
  auto id = FromSecret(secret);
  // FromSecret has made its own copy, so the local secret is wiped whether or not that call
  // succeeded.
  OPENSSL_cleanse(secret.data(), secret.size());
  return id;
}

// Derives the recipient once and stores it beside the secret; decryption needs its bytes for the
// salt of every stanza it tries. A length other than 32 is refused before anything is copied.
Result<X25519Identity> X25519Identity::FromSecret(std::span<const uint8_t> secret) {
  if (secret.size() != 32) return Unexpected(errors::New("malformed secret key"));
  Key32 s;
  std::copy(secret.begin(), secret.end(), s.begin());
  auto pub = X25519Base(s);
  if (!pub) return Unexpected(pub.error());
  X25519Identity id(s, X25519Recipient(*pub));
  OPENSSL_cleanse(s.data(), s.size());
  return id;
}

Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  auto d = bech32::Decode(text);
  if (!d) return Unexpected(errors::New("malformed secret key"));
  if (d->hrp != kIdentityHRP) return Unexpected(errors::New("unknown identity type"));
  // The length of the decoded data is checked in FromSecret. The decoded bytes are the secret
  // itself, so they are wiped after the call on success and failure alike.
  auto id = FromSecret(d->data);
  OPENSSL_cleanse(d->data.data(), d->data.size());
  return id;
}

X25519Identity::~X25519Identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string X25519Identity::String() const { return bech32::Encode(kIdentityHRP, secret_, true); }

// Returns the identities in file order, each with its line number. One bad line fails the whole
// file, and the error names the line by number without repeating its text. Empty input, or input
// with only comments, gives an empty list and no error.
Result<std::vector<IdentityLine>> ParseIdentityFile(std::string_view text) {
  std::vector<IdentityLine> out;
  int number = 0;
  while (!text.empty()) {
    // Without a line feed, find gives npos: the substr takes all that is left and text becomes
    // empty, which ends the loop after an unterminated last line.
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    number++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    IdentityLine id{number, std::nullopt};
    // Three kinds of line are accepted, but only an X25519 key is parsed. The "PQ" and plugin
    // kinds are listed with an empty x25519, so that a caller can tell them from a malformed line.
    if (line.starts_with("AGE-SECRET-KEY-1")) {
      auto x = X25519Identity::Parse(line);
      if (!x) return Unexpected(errors::Wrapf(x.error(), "line %d", number));
      id.x25519 = std::move(*x);
    } else if (!line.starts_with("AGE-SECRET-KEY-PQ-1") && !line.starts_with("AGE-PLUGIN-")) {
      return Unexpected(errors::Newf("line %d: unknown identity type", number));
    }
    out.push_back(std::move(id));
  }
  return out;
}

// Encryption

struct EncryptWriter::State {
  // Borrowed: the destination must outlive the writer.
  io::Writer* dst = nullptr;
  CipherCtx ctx;
  Key32 payload_key{};
  bool keyed = false;  // ctx holds payload_key; later chunks set only the nonce
  std::unique_ptr<char[]> buf{new char[kChunkSize]};
  // Plaintext bytes waiting in buf, from 0 to kChunkSize; a full buffer may stay unsealed between
  // calls.
  size_t len = 0;
  std::unique_ptr<char[]> sealed{new char[kSealedChunk]};
  uint64_t counter = 0;
  bool closed = false;
  // The first failure, returned by every later Write and Close. After a failed write it is unknown
  // how much reached dst, so going on would leave a broken stream.
  Error failed;

  ~State() { OPENSSL_cleanse(payload_key.data(), payload_key.size()); }

  // Seals the buffered bytes as the next chunk and writes them with their tag. The counter moves
  // on before the write, so a nonce is not used twice even when dst fails.
  Error SealChunk(bool final) {
    uint8_t nonce[12];
    ChunkNonce(counter, final, nonce);
    if (Error err = Seal(ctx.get(), keyed ? nullptr : payload_key.data(), nonce,
                         std::string_view(buf.get(), len), sealed.get());
        err) {
      return err;
    }
    keyed = true;
    counter++;
    Error err = dst->Write(std::string_view(sealed.get(), len + kTagSize));
    len = 0;
    return err;
  }
};

EncryptWriter::EncryptWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
EncryptWriter::~EncryptWriter() = default;

Result<std::unique_ptr<EncryptWriter>> EncryptWriter::New(io::Writer& dst,
                                                          const X25519Recipient& recipient,
                                                          const FixedRandom* fixed) {
  // Three inputs make a file unique: the file key, the ephemeral secret and the payload nonce.
  // With fixed they come from the caller, and the same values repeat the payload key and chunk
  // nonces, so one set must not serve two different plaintexts.
  std::array<uint8_t, 16> file_key, nonce;
  Key32 ephemeral;
  if (fixed != nullptr) {
    file_key = fixed->file_key;
    ephemeral = fixed->ephemeral_secret;
    nonce = fixed->payload_nonce;
  } else if (RAND_bytes(file_key.data(), 16) != 1 || RAND_bytes(ephemeral.data(), 32) != 1 ||
             RAND_bytes(nonce.data(), 16) != 1) {
    return Unexpected(CryptoFailure("random source"));
  }
  // Run before each return from here on while the two secrets are live. The nonce is left out
  // because it goes into the file in the clear.
  auto cleanse = [&] {
    OPENSSL_cleanse(file_key.data(), file_key.size());
    OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
  };
  auto share = X25519Base(ephemeral);
  if (!share) return cleanse(), Unexpected(share.error());
  auto shared = X25519(ephemeral, recipient.bytes());
  if (!shared) return cleanse(), Unexpected(shared.error());
  // The salt is the ephemeral share followed by the recipient's key, in this order; the reader
  // rebuilds the same 64 bytes from the stanza and its own recipient.
  auto wrap_key = HKDF(*shared, Bytes(Concat(*share, recipient.bytes())), kX25519Info);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!wrap_key) return cleanse(), Unexpected(wrap_key.error());
  auto ctx = NewCipherCtx();
  if (!ctx) return cleanse(), Unexpected(ctx.error());
  // A constant nonce is enough here, because the wrap key comes from a fresh ephemeral secret and
  // seals this one message.
  static constexpr uint8_t kZeroNonce[12] = {};
  // The 16-byte file key and its 16-byte tag.
  char body[32];
  Error err = Seal(ctx->get(), wrap_key->data(), kZeroNonce,
                   std::string_view(reinterpret_cast<const char*>(file_key.data()), 16), body);
  OPENSSL_cleanse(wrap_key->data(), wrap_key->size());
  if (err) return cleanse(), Unexpected(err);

  header::Stanza stanza{{"X25519", header::RawBase64Encode(*share)}, std::string(body, 32)};
  std::string text = header::SerializeWithoutMAC({stanza});
  auto hmac_key = HKDF(file_key, {}, "header");
  if (!hmac_key) return cleanse(), Unexpected(hmac_key.error());
  // The MAC covers the text as it stands now; the space, the MAC itself and the line end are
  // appended afterwards and are not covered.
  auto mac = HMACSHA256(*hmac_key, text);
  OPENSSL_cleanse(hmac_key->data(), hmac_key->size());
  if (!mac) return cleanse(), Unexpected(mac.error());
  text += " " + header::RawBase64Encode(*mac) + "\n";
  text.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

  auto state = std::make_unique<State>();
  auto payload_key = HKDF(file_key, nonce, "payload");
  // The payload key was the last thing derived from the file key, so the secrets are wiped before
  // the result is even looked at.
  cleanse();
  if (!payload_key) return Unexpected(payload_key.error());
  state->payload_key = *payload_key;
  OPENSSL_cleanse(payload_key->data(), payload_key->size());
  state->dst = &dst;
  // The context still holds the wrap key. State starts with keyed false, so the first chunk sets
  // the payload key in its place.
  state->ctx = std::move(*ctx);
  // Header and nonce go out in one write. If it fails no writer is returned, though part of the
  // header may already be in dst.
  if (Error werr = dst.Write(text); werr) return Unexpected(werr);
  return std::unique_ptr<EncryptWriter>(new EncryptWriter(std::move(state)));
}

Error EncryptWriter::Write(std::string_view data) {
  State& s = *s_;
  if (s.failed) return s.failed;
  if (s.closed) return errors::New("age: write after close");
  while (!data.empty()) {
    // A full buffer is sealed as non-final only once more bytes arrive: the final chunk is
    // never empty unless the whole plaintext is.
    if (s.len == kChunkSize) {
      if (Error err = s.SealChunk(false); err) return s.failed = err;
    }
    size_t n = std::min(data.size(), kChunkSize - s.len);
    std::memcpy(s.buf.get() + s.len, data.data(), n);
    s.len += n;
    data.remove_prefix(n);
  }
  return Error();
}

Error EncryptWriter::Close() {
  State& s = *s_;
  if (s.failed) return s.failed;
  if (s.closed) return Error();
  // Set before sealing, so the final chunk is attempted once. Closing again returns success, or
  // the stored error if sealing failed. The destructor does not seal: a writer dropped without
  // Close leaves a file that the reader refuses as truncated. With nothing written, the final
  // chunk is just a 16-byte tag.
  s.closed = true;
  if (Error err = s.SealChunk(true); err) return s.failed = err;
  return Error();
}

// Decryption

struct DecryptReader::State {
  // Borrowed: the source must outlive the reader.
  io::Reader* src = nullptr;
  CipherCtx ctx;
  Key32 payload_key{};
  bool keyed = false;
  // Up to one sealed chunk and one byte more, which tells a non-final chunk from the last.
  std::unique_ptr<char[]> in{new char[kSealedChunk + 1]};
  size_t in_len = 0;
  std::unique_ptr<char[]> out{new char[kChunkSize]};
  // Plaintext not yet handed out lies between the two. Both start at 0, so the first Read goes
  // straight to NextChunk.
  size_t out_pos = 0, out_len = 0;
  uint64_t counter = 0;
  bool done = false;
  Error failed;

  ~State() {
    OPENSSL_cleanse(payload_key.data(), payload_key.size());
    OPENSSL_cleanse(out.get(), kChunkSize);
  }

  Error NextChunk() {
    // Tops the input up to one byte more than a sealed chunk. On the first call in_len counts
    // payload bytes that came along with the header, later it is the single byte carried over.
    auto n = io::ReadFull(*src, std::span<char>(in.get() + in_len, kSealedChunk + 1 - in_len));
    if (!n) return n.error();
    in_len += *n;
    // If that extra byte did not arrive, the source has ended and this must be the last chunk,
    // even when it is exactly full.
    bool final = in_len <= kSealedChunk;
    size_t sealed_len = final ? in_len : kSealedChunk;
    if (in_len == 0) return Damaged("truncated (no final chunk)");
    if (sealed_len < kTagSize) return Damaged("truncated chunk");
    // An empty chunk is allowed only as the very first one, for an empty plaintext. The writer
    // never puts one behind a full chunk, so each plaintext has a single valid division into
    // chunks.
    if (final && sealed_len == kTagSize && counter > 0) return Damaged("empty final chunk");
    uint8_t nonce[12];
    ChunkNonce(counter, final, nonce);
    if (!Open(ctx.get(), keyed ? nullptr : payload_key.data(), nonce,
              std::string_view(in.get(), sealed_len), out.get())) {
      return Damaged("chunk does not authenticate");
    }
    keyed = true;
    counter++;
    // The output range is set only after the chunk has authenticated, so Read cannot hand out
    // bytes of a refused chunk.
    out_pos = 0;
    out_len = sealed_len - kTagSize;
    if (final) {
      done = true;
      in_len = 0;
    } else {
      // The extra byte is the first one of the next chunk and moves to the front of the buffer.
      in[0] = in[kSealedChunk];
      in_len = 1;
    }
    return Error();
  }
};

DecryptReader::DecryptReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
DecryptReader::~DecryptReader() = default;

Result<std::unique_ptr<DecryptReader>> DecryptReader::New(io::Reader& src,
                                                          const X25519Identity& identity) {
  std::string data;
  size_t scanned = 0, header_len = 0;
  while ((header_len = header::HeaderLength(data, &scanned)) == 0) {
    // Anything but an age file is refused at its first bytes, not after a megabyte.
    constexpr std::string_view kMagic = "age-encryption.org/";
    // Compares only as many bytes as have arrived: after three bytes, "age" is checked against
    // "age". With no data yet both sides are empty and the test passes.
    if (!std::string_view(data)
             .substr(0, kMagic.size())
             .starts_with(kMagic.substr(0, std::min(data.size(), kMagic.size())))) {
      return Unexpected(Damaged("header: not an age file"));
    }
    // Tested before each read, so data can exceed the limit by at most one read of
    // kHeaderReadSize.
    if (data.size() > header::kMaxHeaderSize) return Unexpected(Damaged("header too large"));
    size_t old = data.size();
    data.resize(old + kHeaderReadSize);
    auto n = src.Read(std::span<char>(data.data() + old, kHeaderReadSize));
    if (!n) return Unexpected(n.error());
    // Read may deliver less than asked; the unused tail is cut off so that it is not scanned as
    // header text.
    data.resize(old + *n);
    if (*n == 0) {
      return Unexpected(data.empty() ? Damaged("empty file") : Damaged("header: incomplete"));
    }
  }
  auto h = header::Parse(std::string_view(data).substr(0, header_len));
  if (!h) return Unexpected(h.error());

  // Every X25519 stanza must be well formed, also those after the one that opens.
  struct Candidate {
    std::string share;
    // Points into h, which therefore has to stay unchanged until the candidates have been tried.
    const std::string* body;
  };
  std::vector<Candidate> candidates;
  for (const header::Stanza& s : h->stanzas) {
    if (s.args[0] != "X25519") continue;
    if (s.args.size() != 2) return Unexpected(Damaged("X25519 stanza: wrong argument count"));
    Result<std::string> share = header::RawBase64Decode(s.args[1]);
    if (!share.has_value() || share->size() != 32) {
      return Unexpected(Damaged("X25519 stanza: bad share"));
    }
    if (s.body.size() != 32) return Unexpected(Damaged("X25519 stanza: bad body length"));
    candidates.push_back({std::move(*share), &s.body});
  }
  auto ctx = NewCipherCtx();
  if (!ctx) return Unexpected(ctx.error());
  std::array<uint8_t, 16> file_key;
  bool matched = false;
  for (const Candidate& c : candidates) {
    auto shared = X25519(identity.secret(), Bytes(c.share));
    // A share that gives no usable secret ends decryption as damage; only a stanza that fails to
    // open leads on to the next.
    if (!shared) return Unexpected(shared.error());
    std::string salt = c.share;
    salt.append(reinterpret_cast<const char*>(identity.recipient().bytes().data()), 32);
    auto wrap_key = HKDF(*shared, Bytes(salt), kX25519Info);
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!wrap_key) return Unexpected(wrap_key.error());
    static constexpr uint8_t kZeroNonce[12] = {};
    matched = Open(ctx->get(), wrap_key->data(), kZeroNonce, *c.body,
                   reinterpret_cast<char*>(file_key.data()));
    OPENSSL_cleanse(wrap_key->data(), wrap_key->size());
    if (matched) break;
  }
  if (!matched) return Unexpected(ErrNoIdentityMatched());

  auto hmac_key = HKDF(file_key, {}, "header");
  if (!hmac_key) return OPENSSL_cleanse(file_key.data(), 16), Unexpected(hmac_key.error());
  auto mac = HMACSHA256(*hmac_key, std::string_view(data).substr(0, h->mac_covered));
  OPENSSL_cleanse(hmac_key->data(), hmac_key->size());
  if (!mac) return OPENSSL_cleanse(file_key.data(), 16), Unexpected(mac.error());
  // The MAC key comes from the file key, so the header can be checked only after a stanza has
  // opened. The comparison takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac->data(), h->mac.data(), 32) != 0) {
    OPENSSL_cleanse(file_key.data(), 16);
    return Unexpected(Damaged("header MAC does not match"));
  }

  // The nonce follows the header; part of it, and of the payload, may be read already.
  std::string_view rest = std::string_view(data).substr(header_len);
  std::array<uint8_t, 16> nonce;
  size_t have = std::min(rest.size(), nonce.size());
  std::memcpy(nonce.data(), rest.data(), have);
  rest.remove_prefix(have);
  if (have < nonce.size()) {
    auto n = io::ReadFull(
        src, std::span<char>(reinterpret_cast<char*>(nonce.data()) + have, nonce.size() - have));
    if (!n) return OPENSSL_cleanse(file_key.data(), 16), Unexpected(n.error());
    if (have + *n < nonce.size()) {
      OPENSSL_cleanse(file_key.data(), 16);
      return Unexpected(Damaged("truncated (no payload nonce)"));
    }
  }
  // Salted with the nonce from the file, as in the writer; a changed nonce gives another key, and
  // the first chunk then fails to authenticate.
  auto payload_key = HKDF(file_key, nonce, "payload");
  OPENSSL_cleanse(file_key.data(), 16);
  if (!payload_key) return Unexpected(payload_key.error());

  auto state = std::make_unique<State>();
  state->src = &src;
  state->ctx = std::move(*ctx);
  state->payload_key = *payload_key;
  OPENSSL_cleanse(payload_key->data(), payload_key->size());
  std::memcpy(state->in.get(), rest.data(), rest.size());  // at most one header read
  // NextChunk counts these bytes as already read and asks the source only for the remainder.
  state->in_len = rest.size();
  OPENSSL_cleanse(data.data(), data.size());
  return std::unique_ptr<DecryptReader>(new DecryptReader(std::move(state)));
}

// Returns at most what is left of the current chunk, so a short count is not the end; 0 for a
// non-empty buf is. Bytes handed out are authenticated chunk by chunk, but a missing end shows
// only as a later error, so the plaintext is known to be complete only once 0 is returned.
Result<size_t> DecryptReader::Read(std::span<char> buf) {
  State& s = *s_;
  if (s.failed) return Unexpected(s.failed);
  if (buf.empty()) return size_t{0};
  // A loop, because the only chunk of an empty plaintext opens with no bytes: the next round then
  // sees done and reports the end.
  while (s.out_pos == s.out_len) {
    if (s.done) return size_t{0};
    if (Error err = s.NextChunk(); err) {
      s.failed = err;
      return Unexpected(err);
    }
  }
  size_t n = std::min(buf.size(), s.out_len - s.out_pos);
  std::memcpy(buf.data(), s.out.get() + s.out_pos, n);
  s.out_pos += n;
  return n;
}

}  // namespace platform::age
