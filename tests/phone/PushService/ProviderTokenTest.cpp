#include "phone/PushService/ProviderToken.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/phone/PushService/TestProviderKey.h"

namespace {

using ProviderToken::Fault;
using ProviderToken::Status;

constexpr std::int64_t kNow = 1'700'000'000;
const std::chrono::system_clock::time_point kNowPoint{std::chrono::seconds(kNow)};

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A PEM text of a freshly made key of another kind than P-256.
std::string pemOfKey(EVP_PKEY* key) {
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(memory, key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  EVP_PKEY_free(key);
  return pem;
}

TEST(ProviderTokenBase64URL, DecodesOnlyUnpaddedURLSafeText) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const Case table[] = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"-_8", std::string("\xfb\xff")},
      {"YQ==", std::nullopt},
      {"+/8", std::nullopt},
      {"Y", std::nullopt},
      {"YW J", std::nullopt},
      {"YWJ\n", std::nullopt},
      {std::string("Y\0Q", 3), std::nullopt},
  };
  for (const Case& row : table) {
    EXPECT_EQ(ProviderToken::decodeBase64URL(row.text), row.decoded) << row.text;
  }
}

TEST(ProviderKeyLoading, TakesPrivateOrPublicP256KeysOnly) {
  TestProviderKey key;
  const std::string privatePEM = readFile(key.privateKeyFile());
  ASSERT_NE(privatePEM.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(ProviderKey::fromPEM(privatePEM));
  EXPECT_TRUE(ProviderKey::fromPEM(readFile(key.publicKeyFile())));
  EXPECT_TRUE(ProviderKey::fromPEMFile(key.privateKeyFile()));
  EXPECT_FALSE(ProviderKey::fromPEMFile(key.privateKeyFile() + ".missing"));

  EXPECT_FALSE(ProviderKey::fromPEM(pemOfKey(EVP_EC_gen("P-384"))));
  EXPECT_FALSE(ProviderKey::fromPEM(pemOfKey(EVP_RSA_gen(2048))));
  EXPECT_FALSE(ProviderKey::fromPEM(""));
  EXPECT_FALSE(
      ProviderKey::fromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(ProviderKeyLoading, AKeyLoadedFromThePrivateHalfVerifiesLikeThePublicOne) {
  TestProviderKey signer;
  const auto fromPrivate = ProviderKey::fromPEMFile(signer.privateKeyFile());
  const auto fromPublic = ProviderKey::fromPEMFile(signer.publicKeyFile());
  ASSERT_TRUE(fromPrivate && fromPublic);
  const std::string token = signer.token("KEY1234567", "TEAM123456", kNow);
  for (const ProviderKey* key : {&*fromPrivate, &*fromPublic}) {
    EXPECT_EQ(ProviderToken::verify(token, *key, "KEY1234567", "TEAM123456", kNowPoint).status,
              Status::valid);
  }
}

TEST(ProviderTokenVerify, JudgesEachToken) {
  TestProviderKey signer;
  TestProviderKey stranger;
  const ProviderKey key = *ProviderKey::fromPEMFile(signer.publicKeyFile());
  const std::string good = signer.token("KEY1234567", "TEAM123456", kNow - 10);
  const std::string lastSegment = good.substr(good.rfind('.') + 1);
  const std::string signingInput = good.substr(0, good.rfind('.'));
  const auto signedWith = [&](std::string_view header, std::string_view claims) {
    return signer.sign(header, claims);
  };
  struct Case {
    const char* name;
    std::string token;
    Status status;
    Fault fault;
    // What the detail names: the part that failed, the values that differ.
    std::vector<std::string> inDetail;
  };
  const Case table[] = {
      {"good", good, Status::valid, Fault::none, {}},
      {"issued just now",
       signer.token("KEY1234567", "TEAM123456", kNow),
       Status::valid,
       Fault::none,
       {}},
      {"one hour old",
       signer.token("KEY1234567", "TEAM123456", kNow - 3600),
       Status::valid,
       Fault::none,
       {}},
      {"older than an hour",
       signer.token("KEY1234567", "TEAM123456", kNow - 3601),
       Status::expired,
       Fault::expired,
       {"issued at 2023-11-14T21:13:19Z (iat 1699996399), 1 h ago", "sign a new one"}},
      {"slightly ahead of the clock",
       signer.token("KEY1234567", "TEAM123456", kNow + 60),
       Status::valid,
       Fault::none,
       {}},
      {"far ahead of the clock",
       signer.token("KEY1234567", "TEAM123456", kNow + 61),
       Status::invalid,
       Fault::issuedAt,
       {"iat 1700000061 (2023-11-14T22:14:21Z) is 1 min 1 s ahead", "clock"}},
      {"another key id",
       signer.token("KEY7654321", "TEAM123456", kNow),
       Status::invalid,
       Fault::keyId,
       {R"(kid "KEY7654321", not the configured key id "KEY1234567")"}},
      {"another team",
       signer.token("KEY1234567", "TEAM654321", kNow),
       Status::invalid,
       Fault::teamId,
       {R"(iss "TEAM654321", not the configured team id "TEAM123456")"}},
      {"signed by another key",
       stranger.token("KEY1234567", "TEAM123456", kNow),
       Status::invalid,
       Fault::signature,
       {"signature does not verify with the configured provider key",
        "give the phone the key the client signs with"}},
      // Another key and its own key id: both are named.
      {"signed by another key under its own key id",
       stranger.token("STRANGER01", "TEAM123456", kNow),
       Status::invalid,
       Fault::signature,
       {"does not verify", R"(kid "STRANGER01", not the configured key id "KEY1234567")"}},
      // The signature is checked first: a forged stale token is not "expired".
      {"stale and signed by another key",
       stranger.token("KEY1234567", "TEAM123456", kNow - 7200),
       Status::invalid,
       Fault::signature,
       {"does not verify"}},
      {"alg none",
       signedWith(R"({"alg":"none","kid":"KEY1234567"})",
                  R"({"iss":"TEAM123456","iat":1700000000})"),
       Status::invalid,
       Fault::algorithm,
       {R"(alg "none", not ES256)"}},
      {"alg HS256",
       signedWith(R"({"alg":"HS256","kid":"KEY1234567"})",
                  R"({"iss":"TEAM123456","iat":1700000000})"),
       Status::invalid,
       Fault::algorithm,
       {R"(alg "HS256")"}},
      {"no kid",
       signedWith(R"({"alg":"ES256"})", R"({"iss":"TEAM123456","iat":1700000000})"),
       Status::invalid,
       Fault::keyId,
       {R"(no kid, not the configured key id "KEY1234567")"}},
      {"kid a number",
       signedWith(R"({"alg":"ES256","kid":7})", R"({"iss":"TEAM123456","iat":1700000000})"),
       Status::invalid,
       Fault::keyId,
       {"a non-text kid"}},
      // What a token names is repeated escaped and bounded, never raw.
      {"kid with control bytes and no end",
       signedWith(R"({"alg":"ES256","kid":"K\u001b[2J)" + std::string(200, 'k') + R"("})",
                  R"({"iss":"TEAM123456","iat":1700000000})"),
       Status::invalid,
       Fault::keyId,
       {R"(kid "K\u001b[2Jkkk)", "… (205 bytes)"}},
      {"no iat",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})", R"({"iss":"TEAM123456"})"),
       Status::invalid,
       Fault::issuedAt,
       {"no iat"}},
      {"iat as text",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})",
                  R"({"iss":"TEAM123456","iat":"1700000000"})"),
       Status::invalid,
       Fault::issuedAt,
       {"no iat of whole seconds"}},
      {"iat fractional",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})",
                  R"({"iss":"TEAM123456","iat":1700000000.5})"),
       Status::invalid,
       Fault::issuedAt,
       {}},
      {"iat negative",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})", R"({"iss":"TEAM123456","iat":-1})"),
       Status::invalid,
       Fault::issuedAt,
       {}},
      {"iat huge",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})",
                  R"({"iss":"TEAM123456","iat":18446744073709551615})"),
       Status::invalid,
       Fault::issuedAt,
       {}},
      {"no iss",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})", R"({"iat":1700000000})"),
       Status::invalid,
       Fault::teamId,
       {R"(no iss, not the configured team id "TEAM123456")"}},
      {"iss a number",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})", R"({"iss":123456,"iat":1700000000})"),
       Status::invalid,
       Fault::teamId,
       {"a non-text iss"}},
      {"claims not JSON",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})", "iss=TEAM"),
       Status::invalid,
       Fault::malformed,
       {"claims are not a base64url JSON object"}},
      {"claims an array",
       signedWith(R"({"alg":"ES256","kid":"KEY1234567"})", "[1]"),
       Status::invalid,
       Fault::malformed,
       {"claims"}},
      {"header not JSON",
       signedWith("alg", R"({"iss":"TEAM123456","iat":1700000000})"),
       Status::invalid,
       Fault::malformed,
       {"header is not a base64url JSON object"}},
      {"claims tampered after signing",
       encodeBase64URL(R"({"alg":"ES256","kid":"KEY1234567"})") + "." +
           encodeBase64URL(R"({"iss":"TEAM123456","iat":1700000001})") + "." + lastSegment,
       Status::invalid,
       Fault::signature,
       {"does not verify"}},
      {"signature cut short",
       signingInput + "." + lastSegment.substr(0, lastSegment.size() - 2),
       Status::invalid,
       Fault::malformed,
       {"signature is not 64 bytes"}},
      {"signature missing",
       signingInput + ".",
       Status::invalid,
       Fault::malformed,
       {"signature is not 64 bytes"}},
      {"two segments",
       signingInput,
       Status::invalid,
       Fault::malformed,
       {"it has 2 segments, not header.claims.signature"}},
      {"four segments", good + ".e30", Status::invalid, Fault::malformed, {"4 segments"}},
      {"empty", "", Status::invalid, Fault::malformed, {"1 segment,"}},
      {"padded signature", good + "==", Status::invalid, Fault::malformed, {"signature"}},
  };
  // `verdict` as `row` has it, its detail naming what it should and nothing
  // of the token itself.
  const auto expectVerdict = [](const ProviderToken::Verdict& verdict, const Case& row,
                                const std::string& context) {
    EXPECT_EQ(verdict.status, row.status) << context << ": " << verdict.detail;
    EXPECT_EQ(verdict.fault, row.fault) << context << ": " << verdict.detail;
    // The time of issue is told only of a token that holds.
    EXPECT_EQ(verdict.issuedAt.has_value(), row.status == Status::valid) << context;
    EXPECT_EQ(verdict.detail.empty(), row.status == Status::valid) << context;
    for (const std::string& words : row.inDetail) {
      EXPECT_NE(verdict.detail.find(words), std::string::npos)
          << context << ": " << words << " in\n"
          << verdict.detail;
    }
    const std::size_t lastDot = row.token.rfind('.');
    if (lastDot != std::string::npos && row.token.size() - lastDot > 8) {
      EXPECT_EQ(verdict.detail.find(row.token.substr(lastDot + 1)), std::string::npos)
          << context << ": the signature in " << verdict.detail;
    }
    if (!row.token.empty()) {
      EXPECT_EQ(verdict.detail.find(row.token), std::string::npos) << context;
      EXPECT_EQ(verdict.detail.find(row.token.substr(0, row.token.find('.'))), std::string::npos)
          << context << ": the header's encoding in " << verdict.detail;
    }
  };
  for (const Case& row : table) {
    expectVerdict(ProviderToken::verify(row.token, key, "KEY1234567", "TEAM123456", kNowPoint), row,
                  row.name);
  }
  EXPECT_EQ(ProviderToken::verify(good, key, "KEY1234567", "TEAM123456", kNowPoint).issuedAt,
            kNow - 10);

  // The same verdicts with the good token remembered: only that very token is
  // taken as checked, not one that shares its signature or starts with it,
  // and a token refused leaves the good one remembered.
  for (const Case& row : table) {
    ProviderToken::VerifiedToken remembered;
    ASSERT_EQ(
        ProviderToken::verify(good, key, "KEY1234567", "TEAM123456", kNowPoint, &remembered).status,
        Status::valid);
    expectVerdict(
        ProviderToken::verify(row.token, key, "KEY1234567", "TEAM123456", kNowPoint, &remembered),
        row, std::string(row.name) + ", with the good token remembered");
    const ProviderToken::Verdict again =
        ProviderToken::verify(good, key, "KEY1234567", "TEAM123456", kNowPoint, &remembered);
    EXPECT_EQ(again.status, Status::valid) << "after " << row.name;
    EXPECT_EQ(again.issuedAt, kNow - 10) << "after " << row.name;
  }
}

// A remembered token is spared its signature check, never the clock: it
// expires an hour after its issue, and a clock set back refuses it again.
TEST(ProviderTokenVerify, ARememberedTokenIsStillHeldToTheClock) {
  TestProviderKey signer;
  const ProviderKey key = *ProviderKey::fromPEMFile(signer.publicKeyFile());
  const std::string token = signer.token("KEY1234567", "TEAM123456", kNow);
  ProviderToken::VerifiedToken remembered;
  ASSERT_EQ(
      ProviderToken::verify(token, key, "KEY1234567", "TEAM123456", kNowPoint, &remembered).status,
      Status::valid);
  struct Case {
    std::int64_t at;
    Status status;
  };
  const Case table[] = {
      {kNow + 3600, Status::valid}, {kNow + 3601, Status::expired}, {kNow - 61, Status::invalid},
      {kNow - 60, Status::valid},   {kNow + 7200, Status::expired}, {kNow + 1, Status::valid},
  };
  for (const Case& row : table) {
    const std::chrono::system_clock::time_point at{std::chrono::seconds(row.at)};
    const ProviderToken::Verdict verdict =
        ProviderToken::verify(token, key, "KEY1234567", "TEAM123456", at, &remembered);
    EXPECT_EQ(verdict.status, row.status)
        << "at now " << (row.at >= kNow ? "+" : "") << row.at - kNow << " s";
    EXPECT_EQ(verdict.issuedAt, row.status == Status::valid ? std::optional(kNow) : std::nullopt)
        << row.at - kNow;
  }
}

TEST(ProviderTokenUpdateLimit, LetsAProviderChangeTokensOnlyEveryTwentyMinutes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  ProviderToken::UpdateLimit limit;
  const auto at = [](std::chrono::system_clock::duration since) { return kNowPoint + since; };
  EXPECT_TRUE(limit.admit(kNow, at(seconds(0))));
  // The token in use, however often; another one, not yet.
  EXPECT_TRUE(limit.admit(kNow, at(minutes(5))));
  EXPECT_FALSE(limit.admit(kNow + 60, at(minutes(19) + seconds(59))));
  EXPECT_TRUE(limit.admit(kNow, at(minutes(19) + seconds(59))));
  // Twenty minutes after the first was taken up, a new one is.
  EXPECT_TRUE(limit.admit(kNow + 1200, at(minutes(20))));
  // Now the old one is the change, counted from the new one's start.
  EXPECT_FALSE(limit.admit(kNow, at(minutes(21))));
  EXPECT_TRUE(limit.admit(kNow + 1200, at(minutes(39))));
  EXPECT_TRUE(limit.admit(kNow + 2400, at(minutes(40))));

  // A token refused says when each was issued and when a new one is taken;
  // one taken says nothing.
  std::string why;
  EXPECT_FALSE(limit.admit(kNow + 2400 + 600, at(minutes(50)), &why));
  for (const char* words :
       {"the token in use was issued at 2023-11-14T22:53:20Z, this one at 2023-11-14T23:03:20Z, "
        "only 10 min after it",
        "a token issued from 2023-11-14T23:13:20Z on is taken at once",
        "any other after 2023-11-14T23:53:20Z, when the one in use expires",
        "keep one token for 20 min to 1 h, across the client's restarts"}) {
    EXPECT_NE(why.find(words), std::string::npos) << words << " in\n" << why;
  }
  EXPECT_FALSE(limit.admit(kNow, at(minutes(50)), &why));
  EXPECT_NE(why.find("this one at 2023-11-14T22:13:20Z, 40 min before it"), std::string::npos)
      << why;
  why.clear();
  EXPECT_TRUE(limit.admit(kNow + 2400, at(minutes(50)), &why));
  EXPECT_EQ(why, "");
}

// The limit follows the tokens' issue times and the life of the one in use,
// whenever the phone first saw it.
TEST(ProviderTokenUpdateLimit, FollowsTheTokensIssueTimesAndExpiry) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Step {
    std::chrono::seconds issued;  // The token's "iat", after kNow.
    std::chrono::seconds at;      // The clock, after kNow.
    bool admitted;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const Scenario table[] = {
      {"first seen 55 minutes old, then its successor",
       {{seconds(0), minutes(55), true},
        {minutes(55), minutes(55), true},
        {minutes(55), minutes(56), true},
        // The old one is no update: it was issued before the one in use.
        {seconds(0), minutes(56), false}}},
      {"a successor issued exactly 20 minutes later",
       {{seconds(0), seconds(0), true},
        {minutes(20) - seconds(1), minutes(20), false},
        {minutes(20), minutes(20), true},
        {minutes(40), minutes(40), true}}},
      {"a client restarted within 20 minutes",
       {{seconds(0), minutes(5), true},
        {minutes(10), minutes(10), false},
        // Its token stays refused while the one in use lives...
        {minutes(10), minutes(60), false},
        // ...and is taken once that one has expired.
        {minutes(10), minutes(60) + seconds(1), true}}},
      {"the restarted client signs again 20 minutes after the one in use",
       {{seconds(0), seconds(0), true},
        {minutes(10), minutes(10), false},
        {minutes(20), minutes(20), true}}},
      {"the one in use has expired",
       {{seconds(0), seconds(0), true},
        {minutes(15), minutes(60), false},
        {minutes(15), minutes(60) + seconds(1), true},
        // Now the new one is in use, and it is held to the interval.
        {minutes(16), minutes(61), false}}},
  };
  for (const Scenario& scenario : table) {
    ProviderToken::UpdateLimit limit;
    for (std::size_t index = 0; index < scenario.steps.size(); ++index) {
      const Step& step = scenario.steps[index];
      EXPECT_EQ(limit.admit(kNow + step.issued.count(), kNowPoint + step.at), step.admitted)
          << scenario.name << ", step " << index;
    }
  }
}

TEST(ProviderTokenVerify, RefusesASignatureWhoseHalvesAreOutOfRange) {
  TestProviderKey signer;
  const ProviderKey key = *ProviderKey::fromPEMFile(signer.publicKeyFile());
  const std::string input = encodeBase64URL(R"({"alg":"ES256","kid":"K"})") + "." +
                            encodeBase64URL(R"({"iss":"T","iat":1700000000})");
  for (const std::string& raw : {std::string(64, '\0'), std::string(64, '\xff')}) {
    const ProviderToken::Verdict verdict =
        ProviderToken::verify(input + "." + encodeBase64URL(raw), key, "K", "T", kNowPoint);
    EXPECT_EQ(verdict.status, Status::invalid);
    EXPECT_EQ(verdict.fault, Fault::signature) << verdict.detail;
  }
}

// The demo's token tool makes keys and tokens that the endpoint takes.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (std::size_t length = std::fread(buffer, 1, sizeof(buffer), pipe))
    output.append(buffer, length);
  pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST(ProviderTokenTool, MakesKeysAndTokensThatVerify) {
  const std::string tool = std::string(RAVELWICK_SOURCE_DIR) + "/tools/provider-token.sh";
  char pattern[] = "/tmp/provider-token-tool-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const std::string keyFile = directory + "/AuthKey.p8";
  run(tool + " key " + keyFile);
  run(tool + " public " + keyFile + " > " + directory + "/public.pem");
  const auto privateKey = ProviderKey::fromPEMFile(keyFile);
  const auto publicKey = ProviderKey::fromPEMFile(directory + "/public.pem");
  ASSERT_TRUE(privateKey && publicKey);
  // ECDSA signatures differ every time; some have halves with leading zeros.
  for (int i = 0; i < 16; ++i) {
    const std::string token =
        run(tool + " token " + keyFile + " KEY1234567 TEAM123456 " + std::to_string(kNow - i));
    EXPECT_EQ(
        ProviderToken::verify(token, *privateKey, "KEY1234567", "TEAM123456", kNowPoint).status,
        Status::valid)
        << token;
    EXPECT_EQ(
        ProviderToken::verify(token, *publicKey, "KEY1234567", "TEAM123456", kNowPoint).status,
        Status::valid);
  }
  const std::string now = run(tool + " token " + keyFile + " KEY1234567 TEAM123456");
  EXPECT_EQ(ProviderToken::verify(now, *publicKey, "KEY1234567", "TEAM123456",
                                  std::chrono::system_clock::now())
                .status,
            Status::valid);
  std::filesystem::remove_all(directory);
}

}  // namespace
