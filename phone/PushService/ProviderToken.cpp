/*
 * Judges the ES256 JWT a push client presents and limits how soon another may replace it. A
 * ProviderKey is loaded from PEM and cut down to its public half; verify() then checks the token's
 * form, signature, header and claims, and last its iat against the time the caller passes in. A
 * VerifiedToken, when given, spares a token already accepted all but the clock checks. UpdateLimit
 * is separate state that verify() does not touch: its caller feeds it the iat. Neither object
 * locks, so calls that change one must not overlap with others on it.
 */
#include "phone/PushService/ProviderToken.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "phone/PushService/DiagnosticText.h"
#include "platform/Foundation/JSONSerialization.h"

namespace {

constexpr std::size_t kCoordinateSize = 32;  // P-256: r and s are 32 bytes each.

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UniquePKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// Never asks for a pass phrase: an encrypted key is refused, not prompted for.
int noPassphrase(char*, int, int, void*) { return -1; }

// The private or else public key `pem` holds, of any kind; null when none.
UniquePKey readAnyKey(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "up to the terminating NUL",
  // which a string_view need not have.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  BIO* input = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!input) return nullptr;
  UniquePKey key(PEM_read_bio_PrivateKey(input, nullptr, noPassphrase, nullptr));
  // The first attempt has consumed the text; the reset rewinds the BIO so that the public key
  // reader sees it from the start.
  if (!key && BIO_reset(input) == 1) {
    key.reset(PEM_read_bio_PUBKEY(input, nullptr, noPassphrase, nullptr));
  }
  BIO_free(input);
  // A failed attempt leaves entries in the thread's OpenSSL error queue, where a later call such
  // as SSL_get_error would take them for its own.
  ERR_clear_error();
  return key;
}

// OpenSSL knows this one curve under two names, the X9.62 one and the NIST one, so either is
// accepted. The type is tested first, since only a key with a group has a name to ask for.
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof(group), &length) != 1) return false;
  const std::string_view name(group, length);
  return name == "prime256v1" || name == "P-256";
}

// A key that holds the public half of `key` and nothing else.
UniquePKey publicHalf(EVP_PKEY* key) {
  unsigned char* encoded = nullptr;
  // With a null output pointer i2d_PUBKEY allocates the buffer itself. d2i_PUBKEY advances the
  // pointer it is given, so it gets `cursor` and `encoded` keeps the address to free.
  const int length = i2d_PUBKEY(key, &encoded);
  if (length <= 0) return nullptr;
  const unsigned char* cursor = encoded;
  UniquePKey result(d2i_PUBKEY(nullptr, &cursor, length));
  OPENSSL_free(encoded);
  return result;
}

// The DER form of an ECDSA signature given as JOSE r || s.
std::optional<std::string> derSignature(std::string_view jose) {
  // JOSE gives r and s as fixed 32-byte big-endian numbers, r in bytes 0 to 31 and s in 32 to 63,
  // while OpenSSL verifies only the DER sequence of two integers. Any other length has no such
  // split and is refused before the reads below.
  if (jose.size() != 2 * kCoordinateSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jose.data());
  BIGNUM* r = BN_bin2bn(bytes, kCoordinateSize, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + kCoordinateSize, kCoordinateSize, nullptr);
  ECDSA_SIG* signature = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this path they still
  // belong to this function and are freed one by one, null or not; after success ECDSA_SIG_free
  // frees them too, and freeing them again would be a double free.
  if (!r || !s || !signature || ECDSA_SIG_set0(signature, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(signature);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  if (length <= 0) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return result;
}

// Gives the JSON object a base64url segment encodes. Valid JSON of another kind, such as an array
// or a bare string, counts as undecodable, so callers can look up names in the result without
// checking its type.
std::optional<JSONValue> decodeSegment(std::string_view segment) {
  std::optional<std::string> text = ProviderToken::decodeBase64URL(segment);
  if (!text) return std::nullopt;
  std::optional<JSONValue> value = JSONSerialization::JSONObjectWithData(*text, 4);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// True only for a text value equal to `expected`. A missing name or a value of another type is a
// plain mismatch, and the type is tested before the text is taken by reference.
bool hasText(const JSONValue& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

}  // namespace

std::optional<ProviderKey> ProviderKey::fromPEM(std::string_view pem) {
  UniquePKey key = readAnyKey(pem);
  if (!key || !isP256(key.get())) return std::nullopt;
  UniquePKey publicKey = publicHalf(key.get());
  ERR_clear_error();
  if (!publicKey) return std::nullopt;
  // The private half goes away with `key` on return. The shared pointer carries the deleter, so
  // the last owner frees the public key with EVP_PKEY_free.
  return ProviderKey(std::shared_ptr<EVP_PKEY>(publicKey.release(), PKeyDeleter()));
}

std::optional<ProviderKey> ProviderKey::fromPEMFile(const std::string& path, std::string* reason) {
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  // Clears what an earlier call left, so that the message below cannot name an unrelated error; if
  // errno is still 0 it says "read failed" instead.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  std::string pem;
  if (file) pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file.is_open() || file.bad()) {
    why = std::string("cannot be read: ") + (errno != 0 ? std::strerror(errno) : "read failed");
    return std::nullopt;
  }
  std::optional<ProviderKey> key = fromPEM(pem);
  if (!key) {
    // Which kind of key it holds, if any, says what is wrong with it.
    const UniquePKey found = readAnyKey(pem);
    // The type name tells the algorithm but not the curve: a P-384 key is reported as "EC", which
    // is why the text also names the curve that is needed.
    why = found ? std::string("holds an ") + EVP_PKEY_get0_type_name(found.get()) +
                      " key, not a P-256 (prime256v1) key as provider tokens are signed with"
                : "holds no PEM key, private or public (a .p8 file is PEM; DER converts with "
                  "'openssl pkey -inform DER')";
  }
  // The file may have held the private key: leave no copy of it behind.
  OPENSSL_cleanse(pem.data(), pem.size());
  return key;
}

// Turns the raw r and s into DER, then checks them over the SHA-256 of `message`. OpenSSL returns
// 1 for a match, 0 for a mismatch and may return a negative number on an error, so each result is
// compared with 1 rather than taken as a truth value.
bool ProviderKey::verifies(std::string_view message, std::string_view signature) const {
  std::optional<std::string> der = derSignature(signature);
  if (!der) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return false;
  const bool valid =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  ERR_clear_error();
  return valid;
}

namespace ProviderToken {

std::optional<std::string> decodeBase64URL(std::string_view text) {
  // Four characters carry three bytes, so a remainder of 2 or 3 characters gives one or two bytes,
  // but a single one holds 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Leaves room for up to three characters of padding, so that the padded size still fits the int
  // EVP_DecodeBlock takes.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 3) {
    return std::nullopt;
  }
  std::string standard;
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      standard.push_back(c);
    } else if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else {
      // This also refuses '=' and white space: JWT segments are written without padding, and
      // EVP_DecodeBlock would otherwise skip some surrounding blanks.
      return std::nullopt;
    }
  }
  // A 64-byte signature comes as 86 characters: 86 % 4 is 2, so 2 are added to make 88, the buffer
  // is 88 / 4 * 3 = 66 bytes, and dropping the 2 padding bytes leaves 64. The outer % 4 turns 4
  // into 0 when the length is already a multiple of four.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string decoded(standard.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(standard.data()),
                                     static_cast<int>(standard.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes the padding stands for as output.
  decoded.resize(static_cast<std::size_t>(length) - padding);
  return decoded;
}

namespace {

using DiagnosticText::span;
using DiagnosticText::utcTime;

// Whole seconds since the epoch, as the provider's clock gives them.
std::int64_t secondsSinceEpoch(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// A token issued at `issuedAt` has expired by `nowSeconds`: more than
// kLifetime has passed since. Both the verdict and the update limit judge by
// it.
bool expiredBy(std::int64_t issuedAt, std::int64_t nowSeconds) {
  // A token exactly kLifetime old still serves. One issued ahead of the clock is not expired, and
  // testing that first means the subtraction is made only when its result is positive.
  return nowSeconds > issuedAt && nowSeconds - issuedAt > kLifetime.count();
}

// Only Fault::expired gives Status::expired; every other fault is invalid. The verdict carries no
// issue time, so a caller cannot take one from a refused token.
Verdict refused(Fault fault, std::string detail) {
  return Verdict{fault == Fault::expired ? Status::expired : Status::invalid, fault, std::nullopt,
                 std::move(detail)};
}

// What `object` holds under `name`, said for a diagnostic: its text quoted,
// or that it is missing or not text.
std::string described(const JSONValue& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::string("no ") + name;
  if (!found->is_string()) return std::string("a non-text ") + name;
  return std::string(name) + " " + DiagnosticText::quoted(found->get_ref<const std::string&>());
}

// The whole seconds of "iat" when it is a whole, non-negative number of
// seconds since the epoch.
std::optional<std::int64_t> issuedAtOf(const JSONValue& claims) {
  const auto issuedAt = claims.find("iat");
  // Refuses an iat that is missing, text or fractional, such as "1700000000" in quotes or 1.5.
  if (issuedAt == claims.end() || !issuedAt->is_number_integer()) return std::nullopt;
  if (issuedAt->is_number_unsigned()) {
    const std::uint64_t value = issuedAt->get<std::uint64_t>();
    // A larger value would turn negative in the cast and pass for a time before the epoch.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  const std::int64_t value = issuedAt->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

// The verdict on `token`'s form, signature, header and claims, with `iat`
// set when all of them hold; the clock is left to the caller. The signature
// is checked before any claim is believed; the header and claims of a token
// that does not verify are read only to name what differs.
Verdict judgeSigned(std::string_view token, const ProviderKey& key, std::string_view keyId,
                    std::string_view teamId) {
  constexpr const char* kSendTheJWT = ": send the token as the client signed it, \"bearer <JWT>\"";
  const std::size_t firstDot = token.find('.');
  // Without a first dot the search must not run: npos + 1 wraps to 0 and would start again at the
  // beginning.
  const std::size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  // Exactly two dots are required: "a.b" is refused as 2 segments, "a.b.c.d" as 4.
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    const std::size_t segments =
        static_cast<std::size_t>(std::count(token.begin(), token.end(), '.')) + 1;
    return refused(Fault::malformed, "the token is not a JWT: it has " + std::to_string(segments) +
                                         (segments == 1 ? " segment" : " segments") +
                                         ", not header.claims.signature" + kSendTheJWT);
  }
  std::optional<JSONValue> header = decodeSegment(token.substr(0, firstDot));
  if (!header) {
    return refused(Fault::malformed, std::string("the token's header is not a base64url JSON "
                                                 "object") +
                                         kSendTheJWT);
  }
  // For "aaa.bbb.cc" the dots are at 3 and 7, so the claims start at 4 and are 7 - 3 - 1 = 3
  // characters long.
  std::optional<JSONValue> claims =
      decodeSegment(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!claims) {
    return refused(Fault::malformed, std::string("the token's claims are not a base64url JSON "
                                                 "object") +
                                         kSendTheJWT);
  }
  const std::optional<std::string> signature = decodeBase64URL(token.substr(secondDot + 1));
  if (!signature || signature->size() != 64) {
    return refused(Fault::malformed,
                   std::string("the token's signature is not 64 bytes of base64url (ES256's r "
                               "and s)") +
                       kSendTheJWT);
  }
  // Compared ahead of the signature check only so that its refusal can name them; neither result
  // accepts or refuses the token until the signature has verified.
  const bool keyIdMatches = hasText(*header, "kid", keyId);
  const bool teamIdMatches = hasText(*claims, "iss", teamId);
  // The signature covers the encoded text up to the second dot, the first dot included, and not
  // the decoded JSON, so the token's own characters must be passed on unchanged.
  if (!key.verifies(token.substr(0, secondDot), *signature)) {
    // What else differs says whose key signed it.
    std::string differs;
    if (!keyIdMatches) {
      differs += "; it names " + described(*header, "kid") + ", not the configured key id " +
                 DiagnosticText::quoted(keyId);
    }
    if (!teamIdMatches) {
      differs += "; it names " + described(*claims, "iss") + ", not the configured team id " +
                 DiagnosticText::quoted(teamId);
    }
    return refused(Fault::signature,
                   "the token's signature does not verify with the configured provider key" +
                       differs +
                       ": give the phone the key the client signs with (its .p8 or public key)");
  }
  // The header's alg never chooses how the signature is checked: verifies() uses ECDSA with
  // SHA-256 whatever it says. It is compared afterwards, so a token that verifies but claims
  // another algorithm is still refused.
  if (!hasText(*header, "alg", "ES256")) {
    return refused(Fault::algorithm, "the token's header has " + described(*header, "alg") +
                                         ", not ES256: sign it ES256 with the P-256 key");
  }
  // From here on the configured key is known to have signed the token, so a mismatch is one of
  // identifiers, not of keys.
  if (!keyIdMatches) {
    return refused(Fault::keyId, "the token's header has " + described(*header, "kid") +
                                     ", not the configured key id " +
                                     DiagnosticText::quoted(keyId) +
                                     ": sign with that key id, or give the phone the client's");
  }
  if (!teamIdMatches) {
    return refused(Fault::teamId, "the token's claims have " + described(*claims, "iss") +
                                      ", not the configured team id " +
                                      DiagnosticText::quoted(teamId) +
                                      ": sign with that team id, or give the phone the client's");
  }
  const std::optional<std::int64_t> iat = issuedAtOf(*claims);
  if (!iat) {
    return refused(Fault::issuedAt,
                   "the token's claims have no iat of whole seconds since the epoch: put the "
                   "time it was signed in iat");
  }
  return Verdict{Status::valid, Fault::none, iat, {}};
}

}  // namespace

// Looks the token up in `remembered`, judges it in full when it is not there, and checks the clock
// either way. The memory holds a digest and an iat but not the key or ids they were judged with,
// so one VerifiedToken must serve a single set of these. With null each call verifies the
// signature anew.
Verdict verify(std::string_view token, const ProviderKey& key, std::string_view keyId,
               std::string_view teamId, std::chrono::system_clock::time_point now,
               VerifiedToken* remembered) {
  std::optional<std::int64_t> iat =
      remembered ? remembered->issuedAtIfRemembered(token) : std::nullopt;
  const bool wasRemembered = iat.has_value();
  if (!iat) {
    Verdict verdict = judgeSigned(token, key, keyId, teamId);
    if (verdict.status != Status::valid) return verdict;
    iat = verdict.issuedAt;
  }
  const std::int64_t nowSeconds = secondsSinceEpoch(now);
  // An iat ahead by exactly kAllowedSkew passes. The first comparison keeps the difference
  // positive.
  if (*iat > nowSeconds && *iat - nowSeconds > kAllowedSkew.count()) {
    return refused(Fault::issuedAt,
                   "the token's iat " + std::to_string(*iat) + " (" + utcTime(*iat) + ") is " +
                       span(*iat - nowSeconds) + " ahead of the phone's clock, more than the " +
                       span(kAllowedSkew.count()) + " allowed: set the client's clock right");
  }
  // Applies to a remembered token as well, so one accepted earlier is refused once its lifetime
  // has passed.
  if (expiredBy(*iat, nowSeconds)) {
    return refused(Fault::expired, "the token was issued at " + utcTime(*iat) + " (iat " +
                                       std::to_string(*iat) + "), " + span(nowSeconds - *iat) +
                                       " ago; a token serves " + span(kLifetime.count()) +
                                       ": sign a new one");
  }
  // Stored only after both clock checks, so a token refused for its time does not displace the one
  // remembered.
  if (remembered && !wasRemembered) remembered->remember(token, *iat);
  return Verdict{Status::valid, Fault::none, iat, {}};
}

VerifiedToken::Digest VerifiedToken::digestOf(std::string_view token) {
  // SHA256 writes SHA256_DIGEST_LENGTH bytes through a bare pointer, so a Digest of another size
  // must not compile.
  static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_LENGTH);
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

// Nothing is remembered until the first remember(). The comparison takes the same time wherever
// the digests differ, and only the digest of the accepted token is held, not its text.
std::optional<std::int64_t> VerifiedToken::issuedAtIfRemembered(std::string_view token) const {
  if (!digest_) return std::nullopt;
  const Digest digest = digestOf(token);
  if (CRYPTO_memcmp(digest.data(), digest_->data(), digest.size()) != 0) return std::nullopt;
  return issuedAt_;
}

// There is one slot: a newly accepted token replaces the last, and clients that alternate between
// two are verified in full at each change.
void VerifiedToken::remember(std::string_view token, std::int64_t issuedAt) {
  digest_ = digestOf(token);
  issuedAt_ = issuedAt;
}

// Decides whether a token issued at `issuedAt` may take over from the one in use. Tokens are told
// apart by iat alone, so two with the same iat count as one. The first is always admitted; later
// ones need the token in use to have expired or an iat far enough after it.
bool UpdateLimit::admit(std::int64_t issuedAt, std::chrono::system_clock::time_point now,
                        std::string* why) {
  if (current_ == issuedAt) return true;
  if (current_) {
    const bool inUseExpired = expiredBy(*current_, secondsSinceEpoch(now));
    const std::int64_t interval = std::chrono::seconds(kMinimumUpdateInterval).count();
    // With the one in use issued at 1000 and an interval of N seconds, 1000 + N is admitted and
    // 1000 + N - 1 is not. An older iat never counts as spaced and must wait for the expiry.
    const bool spacedEnough = issuedAt >= *current_ && issuedAt - *current_ >= interval;
    if (!inUseExpired && !spacedEnough) {
      if (why) {
        const std::string when = issuedAt < *current_
                                     ? span(*current_ - issuedAt) + " before it"
                                     : "only " + span(issuedAt - *current_) + " after it";
        *why = "the token in use was issued at " + utcTime(*current_) + ", this one at " +
               utcTime(issuedAt) + ", " + when + "; a token issued from " +
               utcTime(*current_ + interval) + " on is taken at once, and any other after " +
               utcTime(*current_ + kLifetime.count()) +
               ", when the one in use expires: keep one token for " + span(interval) + " to " +
               span(kLifetime.count()) + ", across the client's restarts";
      }
      // current_ stays as it was, so refused attempts do not push back the time from which a new
      // token is taken.
      return false;
    }
  }
  current_ = issuedAt;
  return true;
}

}  // namespace ProviderToken
