// Verification of the provider authentication tokens that a push provider
// sends in "authorization: bearer <JWT>": ES256 tokens whose header names the
// signing key ("kid") and whose claims name the team ("iss") and the time of
// issue ("iat"). A ProviderKey holds only the public half of the provider's
// P-256 key; it is immutable once made and may be shared by any number of
// threads. Nothing here logs or throws, and of the tokens it reads it keeps
// at most a digest of the last one that verified (VerifiedToken).
#pragma once

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The public key that provider tokens must be signed with: a P-256 key.
class ProviderKey {
 public:
  // Reads a PEM text holding either the provider's private key (PKCS#8, as in
  // a .p8 file, or SEC 1 "EC PRIVATE KEY") or its public key
  // (SubjectPublicKeyInfo). Only the public half is kept; the private key is
  // released before this returns. Nothing unless the key is on P-256.
  static std::optional<ProviderKey> fromPEM(std::string_view pem);
  // The same, read from the file at `path`. Nothing when it cannot be read
  // or holds no such key, with `reason` (when given) saying which and what
  // to give instead, without the path.
  static std::optional<ProviderKey> fromPEMFile(const std::string& path,
                                                std::string* reason = nullptr);

  // True when `signature` (JOSE form: the 32-byte r and the 32-byte s, 64
  // bytes in all) is a valid ECDSA P-256/SHA-256 signature of `message`.
  bool verifies(std::string_view message, std::string_view signature) const;

 private:
  explicit ProviderKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

namespace ProviderToken {

// The longest a token stays usable after the time it was issued at.
inline constexpr std::chrono::seconds kLifetime{3600};
// How far ahead of the verifier's clock an "iat" may lie (clock skew).
inline constexpr std::chrono::seconds kAllowedSkew{60};

class VerifiedToken;

// What becomes of a token: taken, refused as invalid, or refused as expired.
enum class Status {
  valid,
  // Not a well-formed ES256 JWT, another "kid" or "iss", an "iat" missing or
  // ahead of the clock, or a signature that does not verify.
  invalid,
  // Correctly signed and addressed, but issued more than kLifetime ago.
  expired,
};

// Which part of a token failed; none for a valid one.
enum class Fault {
  none,
  malformed,  // Not header.claims.signature of base64url JSON objects and 64 bytes.
  signature,  // Does not verify with the provider key.
  algorithm,  // "alg" is not ES256.
  keyId,      // "kid" is missing or not the configured key id.
  teamId,     // "iss" is missing or not the configured team id.
  issuedAt,   // "iat" is missing, not whole seconds since the epoch, or ahead of the clock.
  expired,    // Issued more than kLifetime ago.
};

// The judgement of one token. `detail`, for a token not valid, says in
// words what failed and how to put it right, naming the token's "kid" and
// "iss" (which are no secret) beside the configured ones, and its "iat";
// never the token, nor its signature.
struct Verdict {
  Status status = Status::invalid;
  Fault fault = Fault::malformed;
  // The token's "iat"; set only for a valid token.
  std::optional<std::int64_t> issuedAt;
  std::string detail;
};

// Checks `token` (the compact serialization, "header.claims.signature")
// against `key`, `keyId` and `teamId` at `now`. The signature is checked
// before any claim is believed: a token that does not verify is kInvalid,
// whatever its "iat" says (its header and claims are then read only to say
// which of them differ from what is configured). With `remembered`, which
// must only ever be used with this `key`, `keyId` and `teamId`, the token
// that verified last is not checked again but for the clock, and a token
// that verifies is remembered.
Verdict verify(std::string_view token, const ProviderKey& key, std::string_view keyId,
               std::string_view teamId, std::chrono::system_clock::time_point now,
               VerifiedToken* remembered = nullptr);

// The last token that verified, known by its SHA-256 digest, with its "iat".
// A provider sends one token on request after request for up to an hour; it
// pays for the signature check once. Only the signature and the claims that
// never change are taken as checked: the clock is checked again on every use.
// Not thread-safe; one per provider, on the thread that verifies its requests.
class VerifiedToken {
 public:
  // The "iat" of `token` when it is the one remembered; nothing otherwise.
  std::optional<std::int64_t> issuedAtIfRemembered(std::string_view token) const;
  void remember(std::string_view token, std::int64_t issuedAt);

 private:
  using Digest = std::array<unsigned char, 32>;  // SHA-256.
  static Digest digestOf(std::string_view token);

  std::optional<Digest> digest_;
  std::int64_t issuedAt_ = 0;
};

// The shortest time between the issue times of a provider's successive
// tokens; a provider that signs a new one sooner, while the one in use is
// still valid, is answered TooManyProviderTokenUpdates.
inline constexpr std::chrono::minutes kMinimumUpdateInterval{20};

// The token a provider is using, known by its "iat". Tokens are told apart by
// the time they were issued at, not by their text: ES256 signatures differ
// each time the same claims are signed. Whether a new token may replace the
// one in use follows the tokens' own times, never when this object first saw
// either, so a phone started late in a token's life counts as one that saw it
// issued. Not thread-safe; one per provider, on the thread that verifies its
// requests.
class UpdateLimit {
 public:
  // True when a valid token issued at `issuedAt` may be used at `now`: it is
  // the first, or the one in use, or it was issued kMinimumUpdateInterval or
  // more after the one in use, or the one in use has expired (kLifetime after
  // its issue). A token admitted other than as the one in use becomes it.
  // When it is not admitted and `why` is given, `why` says when each token
  // was issued, when a new one will be taken, and how to recover.
  bool admit(std::int64_t issuedAt, std::chrono::system_clock::time_point now,
             std::string* why = nullptr);

 private:
  std::optional<std::int64_t> current_;
};

// Decodes unpadded base64url (RFC 4648 section 5, as JWTs use it). Nothing on
// any character outside the URL-safe alphabet, on padding, or on a length no
// encoding produces.
std::optional<std::string> decodeBase64URL(std::string_view text);

}  // namespace ProviderToken
