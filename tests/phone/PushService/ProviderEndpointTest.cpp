#include "phone/PushService/ProviderEndpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/NSLock.h"
#include "tests/phone/PushService/RawClient.h"
#include "tests/phone/PushService/TestProviderKey.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace std::chrono_literals;
using PushService::AcceptedPush;

constexpr char kDeviceToken[] = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
constexpr char kTopic[] = "com.example.ravelwick";
constexpr char kKeyId[] = "ABC123DEFG";
constexpr char kTeamId[] = "DEF123GHIJ";

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What onAccepted saw, and what it answers.
class Phone {
 public:
  bool take(AcceptedPush push) EXCLUDES(lock_) {
    // While held, the endpoint's thread waits here, as a slow phone would
    // make it wait; bounded, so that a failing test still ends.
    entered_.fetch_add(1);
    for (int i = 0; i < 10'000 && held_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    NSLockGuard guard(lock_);
    if (full_) return false;
    pushes_.push_back(std::move(push));
    return true;
  }
  void hold(bool held) { held_.store(held); }
  int entered() const { return entered_.load(); }
  std::vector<AcceptedPush> pushes() EXCLUDES(lock_) {
    NSLockGuard guard(lock_);
    return pushes_;
  }
  void setFull(bool full) EXCLUDES(lock_) {
    NSLockGuard guard(lock_);
    full_ = full;
  }

 private:
  NSLock lock_;
  std::vector<AcceptedPush> pushes_ GUARDED_BY(lock_);
  bool full_ GUARDED_BY(lock_) = false;
  std::atomic<bool> held_{false};
  std::atomic<int> entered_{0};
};

struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string apnsId;
  std::map<std::string, std::string> headers;  // Names in lower case.
  std::string body;
  long connects = 0;
};

struct Request {
  std::string method = "POST";
  std::string path = std::string("/3/device/") + kDeviceToken;
  std::vector<std::string> headers;
  std::string body = R"({"aps":{"alert":"hello"}})";
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  if (name == "apns-id") reply.apnsId = value;
  reply.headers[name] = value;
  return size * count;
}

// One request on `handle` (kept between calls, so that its connection is
// reused), over HTTP/2 with TLS, trusting only the test authority.
class Client {
 public:
  Client(std::string host, std::uint16_t port, std::string authority)
      : handle_(curl_easy_init()),
        origin_("https://" + std::move(host) + ":" + std::to_string(port)),
        authority_(std::move(authority)) {}
  ~Client() { curl_easy_cleanup(handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void configure(CURL* handle, const Request& request, Reply& reply, curl_slist*& headers,
                 long httpVersion = CURL_HTTP_VERSION_2TLS) const {
    const std::string url = origin_ + request.path;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, httpVersion);
    curl_easy_setopt(handle, CURLOPT_CAINFO, authority_.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 20'000L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    headers = curl_slist_append(nullptr, "Expect:");
    for (const std::string& line : request.headers)
      headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  }

  Reply send(const Request& request, long httpVersion = CURL_HTTP_VERSION_2TLS) {
    Reply reply;
    curl_slist* headers = nullptr;
    configure(handle_, request, reply, headers, httpVersion);
    reply.result = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.connects);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return reply;
  }

 private:
  CURL* handle_;
  std::string origin_;
  std::string authority_;
};

// The highest descriptor number this process has open.
int highestDescriptor() {
  int highest = -1;
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return -1;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
  }
  ::closedir(directory);
  return highest;
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return 0;
  while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
  ::closedir(directory);
  return count - 1;  // Not the directory's own.
}

// Every descriptor number of this process taken: the soft RLIMIT_NOFILE is
// lowered to just above the highest in use and the numbers below it are
// filled, so that the next descriptor anyone makes fails with EMFILE.
// release() frees one number. The destructor frees the rest and restores
// the limit.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    // One above the highest, for the filler that the scan's own directory
    // descriptor leaves free.
    tight.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (rlim_t i = 0; i < tight.rlim_cur; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (const int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  bool full() const { return ::open("/dev/null", O_RDONLY) < 0 && errno == EMFILE; }
  void release() {
    ::close(fillers_.back());
    fillers_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// Silent TCP connections to 127.0.0.1:`port` held by a child process, so
// that they cost this process none of its descriptors (the endpoint's ends
// of them are its own). The child holds them until the object is destroyed.
class ForeignCrowd {
 public:
  ForeignCrowd(std::uint16_t port, int count) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(hold[1]);
      int made = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        made +=
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      }
      [[maybe_unused]] const ssize_t said = ::write(ready[1], &made, sizeof(made));
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0 || ::read(ready[0], &made_, sizeof(made_)) != sizeof(made_)) made_ = 0;
    ::close(ready[0]);
  }
  ~ForeignCrowd() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignCrowd(const ForeignCrowd&) = delete;
  ForeignCrowd& operator=(const ForeignCrowd&) = delete;

  int made() const { return made_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int made_ = 0;
};

class ProviderEndpointTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // RawClient writes with OpenSSL's socket BIO, which may write to a
    // socket the endpoint has just closed; that must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  ProviderEndpoint::Options options(std::string address = "127.0.0.1") const {
    ProviderEndpoint::Options options;
    options.address = std::move(address);
    options.port = 0;
    options.certificateFile = certificates_.loopback().certificateFile;
    options.keyFile = certificates_.loopback().privateKeyFile;
    options.deviceToken = kDeviceToken;
    options.topic = kTopic;
    options.providerKeyFile = key_.privateKeyFile();
    options.keyId = kKeyId;
    options.teamId = kTeamId;
    options.handshakeTimeout = 1s;
    options.requestTimeout = 1s;
    return options;
  }

  void start(ProviderEndpoint::Options endpointOptions) {
    std::string error;
    endpoint_ = ProviderEndpoint::start(
        std::move(endpointOptions),
        [this](AcceptedPush push) { return phone_.take(std::move(push)); }, error);
    ASSERT_TRUE(endpoint_) << error;
  }
  void SetUp() override { start(options()); }

  // Every token of a test is issued at one time, as a provider keeps one
  // token for twenty minutes and more.
  std::string bearer(std::int64_t issuedAt = 0) const {
    if (issuedAt == 0) issuedAt = issuedAt_;
    return "authorization: bearer " + key_.token(kKeyId, kTeamId, issuedAt);
  }

  // A request that the endpoint accepts.
  Request good() const {
    Request request;
    request.headers = {bearer(), std::string("apns-topic: ") + kTopic, "apns-push-type: alert"};
    return request;
  }

  std::unique_ptr<Client> client(std::string host = "127.0.0.1") const {
    return std::make_unique<Client>(std::move(host), endpoint_->port(),
                                    certificates_.authorityFile());
  }

  std::vector<std::pair<std::string, std::string>> goodFields() const {
    return {{":method", "POST"},
            {":scheme", "https"},
            {":authority", "127.0.0.1"},
            {":path", std::string("/3/device/") + kDeviceToken},
            {"authorization", "bearer " + key_.token(kKeyId, kTeamId, issuedAt_)},
            {"apns-topic", kTopic}};
  }

  TestCertificates certificates_;
  TestProviderKey key_;
  const std::int64_t issuedAt_ = secondsNow();
  Phone phone_;
  std::unique_ptr<ProviderEndpoint> endpoint_;
};

TEST_F(ProviderEndpointTest, AnswersEachRequestAsThePushServiceDoes) {
  TestProviderKey stranger;
  const std::string topic = std::string("apns-topic: ") + kTopic;
  const std::string payload4096 = R"({"a":")" + std::string(4096 - 8, 'x') + R"("})";
  using Edit = std::function<void(Request&)>;
  struct Case {
    const char* name;
    Edit edit;
    long status;
    std::string reason;  // Empty when accepted.
  };
  const Case table[] = {
      {"good push", [](Request&) {}, 200, ""},
      {"payload of exactly 4096 bytes", [&](Request& r) { r.body = payload4096; }, 200, ""},
      {"payload of 4097 bytes", [&](Request& r) { r.body = payload4096 + " "; }, 413,
       "PayloadTooLarge"},
      {"payload of a megabyte", [](Request& r) { r.body = std::string(1 << 20, ' '); }, 413,
       "PayloadTooLarge"},
      {"empty payload", [](Request& r) { r.body.clear(); }, 400, "PayloadEmpty"},
      {"payload not JSON", [](Request& r) { r.body = "{\"aps\":"; }, 400, "PayloadEmpty"},
      {"GET", [](Request& r) { r.method = "GET"; }, 405, "MethodNotAllowed"},
      {"bad path", [](Request& r) { r.path = "/3/notification"; }, 404, "BadPath"},
      {"missing device token", [](Request& r) { r.path = "/3/device/"; }, 400,
       "MissingDeviceToken"},
      {"another device", [](Request& r) { r.path = "/3/device/0123456789abcdef"; }, 400,
       "BadDeviceToken"},
      {"no provider token", [&](Request& r) { r.headers = {topic}; }, 403, "MissingProviderToken"},
      {"token signed by another key",
       [&](Request& r) {
         r.headers = {"authorization: bearer " + stranger.token(kKeyId, kTeamId, secondsNow()),
                      topic};
       },
       403, "InvalidProviderToken"},
      {"token with another kid",
       [&](Request& r) {
         r.headers = {"authorization: bearer " + key_.token("OTHERKEYID", kTeamId, secondsNow()),
                      topic};
       },
       403, "InvalidProviderToken"},
      {"stale token",
       [&](Request& r) {
         r.headers = {bearer(secondsNow() - 3700), topic};
       },
       403, "ExpiredProviderToken"},
      {"no topic", [&](Request& r) { r.headers = {bearer()}; }, 400, "MissingTopic"},
      {"another app's topic",
       [&](Request& r) {
         r.headers = {bearer(), "apns-topic: com.example.other"};
       },
       400, "DeviceTokenNotForTopic"},
      {"two push types", [&](Request& r) { r.headers.push_back("apns-push-type: mdm"); }, 400,
       "DuplicateHeaders"},
      {"mdm push alone",
       [&](Request& r) {
         r.headers = {bearer(), topic, "apns-push-type: mdm"};
       },
       400, "TopicDisallowed"},
      {"bad push type",
       [&](Request& r) {
         r.headers = {bearer(), topic, "apns-push-type: x"};
       },
       400, "InvalidPushType"},
      {"bad priority", [](Request& r) { r.headers.push_back("apns-priority: 3"); }, 400,
       "BadPriority"},
      {"lowest priority", [](Request& r) { r.headers.push_back("apns-priority: 1"); }, 200, ""},
      {"bad apns-id", [](Request& r) { r.headers.push_back("apns-id: 42"); }, 400, "BadMessageId"},
      {"bad expiration", [](Request& r) { r.headers.push_back("apns-expiration: soon"); }, 400,
       "BadExpirationDate"},
      {"collapse id of 65 bytes",
       [](Request& r) { r.headers.push_back("apns-collapse-id: " + std::string(65, 'c')); }, 400,
       "BadCollapseId"},
  };
  std::set<std::string> uniqueIds;
  for (const Case& row : table) {
    Request request = good();
    row.edit(request);
    const std::size_t before = phone_.pushes().size();
    const Reply reply = client()->send(request);
    ASSERT_EQ(reply.result, CURLE_OK) << row.name << ": " << curl_easy_strerror(reply.result);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_TRUE(PushService::isUUID(reply.apnsId)) << row.name << ": " << reply.apnsId;
    const std::vector<AcceptedPush> pushes = phone_.pushes();
    // Only a push taken has a unique id: a fresh lower-case UUID of its own.
    const auto uniqueId = reply.headers.find("apns-unique-id");
    EXPECT_EQ(uniqueId != reply.headers.end(), row.reason.empty()) << row.name;
    if (uniqueId != reply.headers.end()) {
      EXPECT_TRUE(PushService::isUUID(uniqueId->second)) << row.name;
      EXPECT_NE(uniqueId->second, lowercase(reply.apnsId)) << row.name;
      EXPECT_EQ(uniqueId->second, lowercase(uniqueId->second)) << row.name;
      EXPECT_TRUE(uniqueIds.insert(uniqueId->second).second) << row.name;
    }
    if (row.reason.empty()) {
      EXPECT_EQ(reply.body, "") << row.name;
      ASSERT_EQ(pushes.size(), before + 1) << row.name;
      EXPECT_EQ(pushes.back().apnsId, reply.apnsId) << row.name;
      EXPECT_EQ(pushes.back().payload, JSONValue::parse(request.body)) << row.name;
    } else {
      EXPECT_EQ(reply.body, R"({"reason":")" + row.reason + R"("})") << row.name;
      EXPECT_EQ(pushes.size(), before) << row.name;
    }
  }
}

TEST_F(ProviderEndpointTest, EchoesTheApnsIdAndReportsEveryHeader) {
  Request request = good();
  request.headers.push_back("apns-id: 123E4567-E89B-12D3-A456-4266554400A0");
  request.headers.push_back("apns-priority: 5");
  request.headers.push_back("apns-expiration: 0");
  request.headers.push_back("apns-collapse-id: wake");
  const Reply reply = client()->send(request);
  ASSERT_EQ(reply.result, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.apnsId, "123E4567-E89B-12D3-A456-4266554400A0");
  const std::vector<AcceptedPush> pushes = phone_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].apnsId, reply.apnsId);
  EXPECT_EQ(pushes[0].pushType, PushService::PushType::kAlert);
  EXPECT_EQ(pushes[0].priority, 5);
  EXPECT_EQ(pushes[0].expiration, 0);
  EXPECT_EQ(pushes[0].collapseId, "wake");
  EXPECT_EQ(pushes[0].topic, kTopic);
}

// A provider rotating its token on time is never refused, however late in
// its token's life the phone first saw it; one that signs a new token too
// soon (a restarted client) is.
TEST_F(ProviderEndpointTest, TakesATokenRotatedOnTimeFromItsIssueTimes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::chrono::seconds inUseAge;  // How old the first token is when first seen.
    long successorStatus;
  };
  const Row table[] = {
      {"first seen 55 minutes old", minutes(55), 200},
      {"successor issued exactly 20 minutes later", minutes(20), 200},
      {"a client restarted 5 minutes later", minutes(5), 429},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    endpoint_.reset();
    start(options());
    const std::int64_t now = secondsNow();
    Request first = good();
    first.headers[0] = bearer(now - row.inUseAge.count());
    ASSERT_EQ(client()->send(first).status, 200);
    Request successor = good();
    successor.headers[0] = bearer(now);
    const Reply reply = client()->send(successor);
    EXPECT_EQ(reply.status, row.successorStatus) << reply.body;
    if (row.successorStatus == 429) {
      EXPECT_EQ(reply.body, R"({"reason":"TooManyProviderTokenUpdates"})");
      EXPECT_EQ(client()->send(first).status, 200) << "the token in use was dropped";
    }
  }
}

TEST_F(ProviderEndpointTest, AnswersTooManyRequestsWhenThePhoneCannotTakeThePush) {
  phone_.setFull(true);
  const Reply reply = client()->send(good());
  ASSERT_EQ(reply.result, CURLE_OK);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, R"({"reason":"TooManyRequests"})");
  EXPECT_TRUE(phone_.pushes().empty());
  phone_.setFull(false);
  EXPECT_EQ(client()->send(good()).status, 200);
}

TEST_F(ProviderEndpointTest, ServesManyStreamsOnOneConnectionEachPushOnce) {
  constexpr int kStreams = 300;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  const auto base = client();
  std::vector<CURL*> handles;
  std::vector<Reply> replies(kStreams);
  std::vector<curl_slist*> lists(kStreams);
  std::set<std::string> sent;
  for (int i = 0; i < kStreams; ++i) {
    Request request = good();
    std::string id = PushService::makeApnsId();
    sent.insert(id);
    request.headers.push_back("apns-id: " + id);
    CURL* handle = curl_easy_init();
    base->configure(handle, request, replies[i], lists[i]);
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(multi, handle);
    handles.push_back(handle);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  } while (running);
  long connections = 0;
  std::set<std::string> answered;
  for (int i = 0; i < kStreams; ++i) {
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handles[i], CURLINFO_NUM_CONNECTS, &connects);
    connections += connects;
    EXPECT_EQ(status, 200) << i;
    answered.insert(replies[i].apnsId);
    curl_multi_remove_handle(multi, handles[i]);
    curl_easy_cleanup(handles[i]);
    curl_slist_free_all(lists[i]);
  }
  curl_multi_cleanup(multi);
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(answered, sent);
  std::multiset<std::string> reported;
  for (const AcceptedPush& push : phone_.pushes()) reported.insert(push.apnsId);
  EXPECT_EQ(reported, std::multiset<std::string>(sent.begin(), sent.end()));
}

TEST_F(ProviderEndpointTest, ServesSeveralConnectionsAtOnceEachPushOnce) {
  constexpr int kClients = 8;
  constexpr int kPushesEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> accepted(kClients);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([this, c, &accepted] {
      const auto mine = client();
      for (int i = 0; i < kPushesEach; ++i) {
        const Reply reply = mine->send(good());
        if (reply.result == CURLE_OK && reply.status == 200) accepted[c].push_back(reply.apnsId);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::multiset<std::string> expected;
  for (const auto& ids : accepted) {
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPushesEach));
    expected.insert(ids.begin(), ids.end());
  }
  std::multiset<std::string> reported;
  for (const AcceptedPush& push : phone_.pushes()) reported.insert(push.apnsId);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), expected.size());
}

TEST_F(ProviderEndpointTest, ResetsAStalledRequestWithoutHoldingUpAnotherClient) {
  RawClient slow(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(slow.ready());
  const std::int32_t stalled = slow.openStream(goodFields());
  ASSERT_GT(stalled, 0);

  // While that request hangs, another client's push goes through.
  const Reply reply = client()->send(good());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(phone_.pushes().size(), 1u);

  ASSERT_TRUE(slow.pumpUntil([&] { return slow.resets.count(stalled) > 0; }));
  EXPECT_EQ(slow.resets[stalled], NGHTTP2_CANCEL);
  EXPECT_EQ(phone_.pushes().size(), 1u);
}

TEST_F(ProviderEndpointTest, ClosesAConnectionThatStopsMidFrame) {
  RawClient slow(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(slow.ready());
  // Settings exchanged, then five of the nine bytes of a frame header and
  // nothing more.
  slow.pumpUntil([] { return false; }, 200ms);
  ASSERT_FALSE(slow.closed);
  slow.mute = true;
  ASSERT_TRUE(slow.writeRaw(std::string_view("\x00\x00\x10\x01\x04", 5)));
  EXPECT_TRUE(slow.pumpUntil([&] { return slow.closed; }));
  // Not for a fault in what was sent (that would be answered with GOAWAY),
  // only for the silence after it.
  EXPECT_FALSE(slow.goaway.has_value());
}

TEST_F(ProviderEndpointTest, ClosesAConnectionThatNeverShakesHands) {
  SilentSocket silent(endpoint_->port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_EQ(client()->send(good()).status, 200);
}

TEST_F(ProviderEndpointTest, ClosesAConnectionThatNeverSendsThePreface) {
  endpoint_.reset();
  ProviderEndpoint::Options patient = options();
  patient.requestTimeout = 60s;  // Only the preface's deadline applies.
  start(patient);
  RawClient quiet(endpoint_->port(), certificates_.authorityFile(), /*preface=*/false);
  ASSERT_TRUE(quiet.ready());
  quiet.mute = true;
  EXPECT_TRUE(quiet.pumpUntil([&] { return quiet.closed; }, 5s));
  EXPECT_EQ(client()->send(good()).status, 200);
}

TEST_F(ProviderEndpointTest, AnnouncesItsLimitsInItsSettings) {
  RawClient client(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.pumpUntil([&] { return client.settingsReceived; }, 5s));
  const std::map<std::int32_t, std::uint32_t> expected = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16 * 1024},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  EXPECT_EQ(client.settings, expected);
}

// A header list is as large as HTTP/2 counts it: every field's name and
// value and 32 bytes more.
TEST_F(ProviderEndpointTest, CountsEachHeaderFieldWithItsThirtyTwoBytes) {
  struct Case {
    int fillers;  // Fields of 100 bytes each (name and value).
    bool accepted;
  };
  // With the request's own fields, 140 fillers come to some 14,600 bytes of
  // names and values, under the 16,384 allowed, and over it with 32 bytes a
  // field; 100 fillers stay under it either way.
  for (const Case row : {Case{100, true}, Case{140, false}}) {
    RawClient client(endpoint_->port(), certificates_.authorityFile());
    ASSERT_TRUE(client.ready());
    auto fields = goodFields();
    for (int i = 0; i < row.fillers; ++i) fields.emplace_back("x-f", std::string(97, 'f'));
    std::size_t bytes = 0;
    for (const auto& [name, value] : fields) bytes += name.size() + value.size();
    ASSERT_LT(bytes, 16u * 1024) << row.fillers;
    const std::size_t before = phone_.pushes().size();
    const std::int32_t stream = client.submitRequest(fields, R"({"aps":{"alert":"x"}})");
    ASSERT_TRUE(client.writeRaw(client.takeOutput()));
    ASSERT_TRUE(client.pumpUntil(
        [&] { return client.status(stream).has_value() || client.resets.count(stream) > 0; }));
    EXPECT_EQ(client.status(stream).value_or("reset"), row.accepted ? "200" : "reset")
        << row.fillers;
    EXPECT_EQ(phone_.pushes().size(), before + (row.accepted ? 1 : 0)) << row.fillers;
  }
}

// A body past the largest payload is answered as soon as it is: 413, then
// RST_STREAM NO_ERROR to stop the rest, not a reset when the request's time
// is up.
TEST_F(ProviderEndpointTest, AnswersAnOversizedBodyAtOnceThenStopsTheRest) {
  endpoint_.reset();
  ProviderEndpoint::Options patient = options();
  patient.requestTimeout = 60s;
  start(patient);
  RawClient client(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(client.ready());
  const std::int32_t stream =
      client.submitRequest(goodFields(), std::string(6000, ' '), /*stall=*/true);
  ASSERT_TRUE(client.writeRaw(client.takeOutput()));
  ASSERT_TRUE(client.pumpUntil([&] { return client.resets.count(stream) > 0; }, 10s));
  EXPECT_EQ(client.status(stream), "413");
  EXPECT_TRUE(client.resetAfterStatus[stream]);
  EXPECT_EQ(client.resets[stream], NGHTTP2_NO_ERROR);
  EXPECT_TRUE(phone_.pushes().empty());
}

TEST_F(ProviderEndpointTest, ResetsAStreamWhoseHeadersAreTooLarge) {
  RawClient client(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(client.ready());
  auto fields = goodFields();
  fields.emplace_back("x-filler", std::string(20'000, 'f'));
  const std::int32_t stream = client.openStream(fields);
  ASSERT_TRUE(client.pumpUntil([&] { return client.resets.count(stream) > 0; }));
  EXPECT_EQ(client.resets[stream], NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(phone_.pushes().empty());
}

TEST_F(ProviderEndpointTest, RefusesAClientThatCannotSpeakHTTP2) {
  const Reply reply = client()->send(good(), CURL_HTTP_VERSION_1_1);
  EXPECT_NE(reply.result, CURLE_OK);
  EXPECT_TRUE(phone_.pushes().empty());
}

TEST_F(ProviderEndpointTest, SendsIdleConnectionsAwayWithIdleTimeout) {
  endpoint_.reset();
  ProviderEndpoint::Options shortIdle = options();
  shortIdle.idleTimeout = 300ms;
  start(shortIdle);
  RawClient idle(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(idle.ready());
  ASSERT_TRUE(idle.pumpUntil([&] { return idle.goaway.has_value(); }));
  EXPECT_EQ(*idle.goaway, R"({"reason":"IdleTimeout"})");
  EXPECT_TRUE(idle.pumpUntil([&] { return idle.closed; }));
}

// Two connections with much to say take turns: each is read a little at a
// time, so the pushes of both are taken interleaved, not one connection's
// whole backlog before the other's.
TEST_F(ProviderEndpointTest, ReadsConnectionsInTurnsALittleAtATime) {
  constexpr int kRequests = 90;  // Each some 4.5 KB of header fields.
  RawClient first(endpoint_->port(), certificates_.authorityFile());
  RawClient second(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(first.ready() && second.ready());
  ASSERT_TRUE(first.pumpUntil([&] { return first.settingsReceived; }));
  ASSERT_TRUE(second.pumpUntil([&] { return second.settingsReceived; }));
  std::map<std::string, int> sender;
  // Each request whole (its DATA right after its HEADERS) before the next.
  const auto backlog = [&](RawClient& client, int index) {
    std::string bytes;
    for (int i = 0; i < kRequests; ++i) {
      auto fields = goodFields();
      const std::string id = PushService::makeApnsId();
      fields.emplace_back("apns-id", id);
      // Fresh every time, so that header compression cannot shrink it.
      fields.emplace_back("x-pad", PushService::makeApnsId() + std::string(4400, 'p'));
      client.submitRequest(fields, R"({"aps":{"alert":"x"}})");
      sender[id] = index;
      bytes += client.takeOutput();
    }
    return bytes;
  };
  const std::string firstBytes = backlog(first, 1);
  const std::string secondBytes = backlog(second, 2);
  // The endpoint's thread is held inside one push while both backlogs
  // arrive whole; then it goes on to them.
  phone_.hold(true);
  std::thread gate([this] { client()->send(good()); });
  for (int i = 0; i < 2000 && phone_.entered() == 0; ++i) std::this_thread::sleep_for(5ms);
  const bool held = phone_.entered() == 1;
  const bool written = held && first.writeRaw(firstBytes) && second.writeRaw(secondBytes);
  phone_.hold(false);
  gate.join();
  ASSERT_TRUE(held && written);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (phone_.pushes().size() < 1 + 2 * kRequests && std::chrono::steady_clock::now() < end) {
    first.pumpUntil([] { return false; }, 10ms);
    second.pumpUntil([] { return false; }, 10ms);
  }
  std::vector<int> order;
  for (const AcceptedPush& push : phone_.pushes()) {
    if (const auto found = sender.find(push.apnsId); found != sender.end()) {
      order.push_back(found->second);
    }
  }
  ASSERT_EQ(order.size(), 2u * kRequests);
  int turns = 0;
  for (std::size_t i = 1; i < order.size(); ++i) turns += order[i] != order[i - 1];
  EXPECT_GE(turns, 10) << "the connections did not take turns";
}

// Requests keep a connection; PINGs alone do not.
TEST_F(ProviderEndpointTest, CountsIdleTimeFromTheLastRequestWhateverPingsCome) {
  endpoint_.reset();
  ProviderEndpoint::Options shortIdle = options();
  shortIdle.idleTimeout = 1500ms;
  start(shortIdle);
  // A request every 300 ms for twice the idle time.
  auto busy = client();
  long connects = 0;
  for (int i = 0; i < 10; ++i) {
    const Reply reply = busy->send(good());
    EXPECT_EQ(reply.status, 200);
    connects += reply.connects;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(connects, 1) << "a connection in use was sent away";

  RawClient pinging(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(pinging.ready());
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pinging.goaway && !pinging.closed && std::chrono::steady_clock::now() < end) {
    pinging.ping();
    pinging.pumpUntil([&] { return pinging.goaway.has_value(); }, 100ms);
  }
  ASSERT_TRUE(pinging.goaway.has_value());
  EXPECT_EQ(*pinging.goaway, R"({"reason":"IdleTimeout"})");
}

// Who pushed with the collapse id before, so that the shown line can say
// which push this one replaces; a push the phone did not take replaces
// nothing and is replaced by nothing.
TEST_F(ProviderEndpointTest, SaysWhichEarlierPushACollapseIdReplaces) {
  const auto send = [this](const char* collapseId) {
    Request request = good();
    request.headers.push_back(std::string("apns-collapse-id: ") + collapseId);
    return client()->send(request);
  };
  const Reply first = send("score");
  const Reply other = send("weather");
  const Reply second = send("score");
  phone_.setFull(true);
  EXPECT_EQ(send("score").status, 429);
  phone_.setFull(false);
  const Reply third = send("score");
  // An empty collapse id is none: the second such push replaces nothing.
  // (curl sends a header with an empty value when it ends in ';'.)
  for (int i = 0; i < 2; ++i) {
    Request request = good();
    request.headers.push_back("apns-collapse-id;");
    EXPECT_EQ(client()->send(request).status, 200);
  }
  const std::vector<AcceptedPush> pushes = phone_.pushes();
  ASSERT_EQ(pushes.size(), 6u);
  EXPECT_EQ(pushes[0].replaces, std::nullopt);
  EXPECT_EQ(pushes[1].replaces, std::nullopt);
  EXPECT_EQ(pushes[2].replaces, first.apnsId);
  EXPECT_EQ(pushes[3].replaces, second.apnsId);
  EXPECT_EQ(pushes[3].apnsId, third.apnsId);
  for (const std::size_t empty : {4u, 5u}) {
    EXPECT_EQ(pushes[empty].collapseId, std::nullopt);
    EXPECT_EQ(pushes[empty].replaces, std::nullopt);
  }
  (void)other;
}

TEST_F(ProviderEndpointTest, GivesTheSlotOfTheConnectionThatShowedLeastToANewcomer) {
  endpoint_.reset();
  ProviderEndpoint::Options two = options();
  two.maximumConnections = 2;
  two.handshakeTimeout = 30s;
  start(two);
  // One connection that has pushed, one that never said anything: the
  // silent one gives way to a newcomer, and so does the newcomer to the
  // next, while the one that pushed keeps its slot.
  auto provider = client();
  ASSERT_EQ(provider->send(good()).status, 200);
  SilentSocket silent(endpoint_->port());
  ASSERT_TRUE(silent.connected());
  const Reply second = client()->send(good());
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(silent.closedByPeer());
  const Reply again = provider->send(good());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.connects, 0) << "the provider's connection was closed";
}

// Sized from the descriptor limit, the slots hold a few hundred connections:
// a crowd of a hundred takes none from another.
TEST_F(ProviderEndpointTest, HoldsAFewHundredConnectionsByDefault) {
  endpoint_.reset();
  ProviderEndpoint::Options patient = options();
  patient.handshakeTimeout = 30s;
  start(patient);
  std::vector<std::unique_ptr<SilentSocket>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<SilentSocket>(endpoint_->port()));
    ASSERT_TRUE(crowd.back()->connected());
  }
  EXPECT_EQ(client()->send(good()).status, 200);
  for (auto& socket : crowd) EXPECT_TRUE(socket->open());
}

TEST(ProviderEndpointSlots, FollowTheDescriptorLimitAndNeverExceedIt) {
  struct Case {
    std::uint64_t limit;
    std::size_t slots;
  };
  const Case table[] = {
      {1, 1},
      {6, 3},
      {40, 20},
      {64, 32},
      {128, 64},
      {300, 236},
      {1024, 960},
      {4096, 4032},
      {8192, 8128},
      {16448, 16384},
      {20000, 16384},
      {std::uint64_t{1} << 20, 16384},
      {UINT64_MAX, 16384},
  };
  for (const Case& row : table) {
    EXPECT_EQ(ProviderEndpoint::slotsForDescriptorLimit(row.limit), row.slots) << row.limit;
    EXPECT_LE(row.slots, std::max<std::uint64_t>(row.limit, 1)) << row.limit;
  }
}

// Out of descriptors before the slots run out, the endpoint still takes a
// newcomer: the connection that gives way closes first, or, with none to
// give way, the spare descriptor takes the client and closes it at once
// rather than leave it waiting. Said once.
TEST_F(ProviderEndpointTest, MakesRoomWhenTheDescriptorsRunOut) {
  endpoint_.reset();
  ProviderEndpoint::Options roomy = options();
  roomy.maximumConnections = 1000;
  roomy.handshakeTimeout = 30s;
  // Read once the endpoint, whose thread says the lines, is gone.
  std::string said;
  roomy.say = [&said](std::string line) { said += line; };
  start(roomy);
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.full());
    exhausted.release();  // For the client's socket.
    SilentSocket turnedAway(endpoint_->port());
    ASSERT_TRUE(turnedAway.connected());
    EXPECT_TRUE(turnedAway.closedByPeer());
  }
  constexpr int kCrowd = 10;
  const std::size_t before = openDescriptors();
  ForeignCrowd crowd(endpoint_->port(), kCrowd);
  ASSERT_EQ(crowd.made(), kCrowd);
  for (int i = 0; i < 1000 && openDescriptors() < before + kCrowd; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(openDescriptors(), before + kCrowd) << "the crowd was not taken in";
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.full());
    exhausted.release();  // For the provider's socket.
    RawClient provider(endpoint_->port(), certificates_.authorityFile());
    ASSERT_TRUE(provider.ready());
    const std::int32_t stream = provider.submitRequest(goodFields(), R"({"aps":{"alert":"x"}})");
    ASSERT_TRUE(provider.writeRaw(provider.takeOutput()));
    ASSERT_TRUE(provider.pumpUntil([&] { return provider.status(stream).has_value(); }));
    EXPECT_EQ(provider.status(stream), "200");
  }
  endpoint_.reset();
  std::size_t times = 0;
  for (std::size_t at = said.find("ran out of descriptors"); at != std::string::npos;
       at = said.find("ran out of descriptors", at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << said;
  EXPECT_EQ(phone_.pushes().size(), 1u);
}

TEST_F(ProviderEndpointTest, SaysOnceAMinuteThatTheSlotsRanOut) {
  endpoint_.reset();
  ProviderEndpoint::Options two = options();
  two.maximumConnections = 2;
  two.handshakeTimeout = 30s;
  std::mutex sayLock;
  std::string said;
  two.say = [&](std::string line) {
    std::lock_guard<std::mutex> guard(sayLock);
    said += line;
  };
  start(two);
  {
    std::vector<std::unique_ptr<SilentSocket>> crowd;
    for (int i = 0; i < 6; ++i) {
      crowd.push_back(std::make_unique<SilentSocket>(endpoint_->port()));
    }
    // The last newcomer has taken a slot once a push gets through after it.
    EXPECT_EQ(client()->send(good()).status, 200);
  }
  endpoint_.reset();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("2 connection slots"), std::string::npos) << said;
  EXPECT_NE(said.find("1 connections gave way"), std::string::npos) << said;
}

// Crowds and attacks: whatever each does, a provider's push on a new
// connection is answered 200 while it goes on, and nothing an attacker sent
// on a stream above the last its GOAWAY named is taken.
TEST_F(ProviderEndpointTest, KeepsServingAProviderThroughEachAbuse) {
  constexpr std::size_t kSlots = 8;
  struct Scene {
    std::vector<std::unique_ptr<SilentSocket>> sockets;
    std::vector<std::unique_ptr<RawClient>> crowd;
    std::unique_ptr<RawClient> attacker;
    std::map<std::string, std::int32_t> streamOfPush;  // The attacker's pushes.
  };
  const auto port = [this] { return endpoint_->port(); };
  const auto authority = certificates_.authorityFile();
  // A complete request the attacker may send, with an apns-id to know it by.
  const auto attackerPush = [this](Scene& scene,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto fields = goodFields();
    const std::string id = PushService::makeApnsId();
    fields.emplace_back("apns-id", id);
    for (auto& field : extra) fields.push_back(std::move(field));
    const std::int32_t stream = scene.attacker->submitRequest(fields, R"({"aps":{"alert":"x"}})");
    scene.streamOfPush[id] = stream;
    return stream;
  };
  struct Row {
    const char* name;
    std::function<void(Scene&)> start;
    // The attacker is sent away with ENHANCE_YOUR_CALM.
    bool calmed;
  };
  const Row table[] = {
      {"idle crowd",
       [&](Scene& scene) {
         for (std::size_t i = 0; i < kSlots; ++i) {
           scene.crowd.push_back(std::make_unique<RawClient>(port(), authority));
           RawClient& idle = *scene.crowd.back();
           ASSERT_TRUE(idle.ready() && idle.pumpUntil([&] { return idle.settingsReceived; }));
         }
       },
       false},
      {"silent TCP crowd",
       [&](Scene& scene) {
         for (std::size_t i = 0; i < kSlots; ++i) {
           scene.sockets.push_back(std::make_unique<SilentSocket>(port()));
           ASSERT_TRUE(scene.sockets.back()->connected());
         }
       },
       false},
      {"slowloris",
       [&](Scene& scene) {
         // The first bytes of a ClientHello's record, and the rest never.
         for (std::size_t i = 0; i < kSlots; ++i) {
           scene.sockets.push_back(std::make_unique<SilentSocket>(port()));
           ASSERT_TRUE(scene.sockets.back()->say(std::string_view("\x16\x03\x01\x00\xc8", 5)));
         }
       },
       false},
      {"HPACK bomb",
       [&](Scene& scene) {
         // One field indexed, then referred to thousands of times a request.
         scene.attacker = std::make_unique<RawClient>(port(), authority);
         ASSERT_TRUE(scene.attacker->ready());
         for (int request = 0; request < 10; ++request) {
           std::vector<std::pair<std::string, std::string>> bomb(
               4000, {"x-bomb", std::string(2900, 'b')});
           attackerPush(scene, std::move(bomb));
         }
         ASSERT_TRUE(scene.attacker->writeRaw(scene.attacker->takeOutput()));
       },
       true},
      {"rapid reset with complete requests",
       [&](Scene& scene) {
         scene.attacker = std::make_unique<RawClient>(port(), authority);
         ASSERT_TRUE(scene.attacker->ready());
         std::string flood;
         for (int i = 0; i < 1400; ++i) {
           const std::int32_t stream = attackerPush(scene);
           flood += scene.attacker->takeOutput();
           scene.attacker->reset(stream);
           flood += scene.attacker->takeOutput();
         }
         ASSERT_TRUE(scene.attacker->writeRaw(flood));
       },
       true},
      {"requests written after what earns a GOAWAY",
       [&](Scene& scene) {
         scene.attacker = std::make_unique<RawClient>(port(), authority);
         ASSERT_TRUE(scene.attacker->ready());
         for (int i = 0; i < 5; ++i) attackerPush(scene, {{"x-filler", std::string(17000, 'f')}});
         for (int i = 0; i < 20; ++i) attackerPush(scene);
         ASSERT_TRUE(scene.attacker->writeRaw(scene.attacker->takeOutput()));
       },
       true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    endpoint_.reset();
    ProviderEndpoint::Options crowded = options();
    crowded.maximumConnections = kSlots;
    crowded.handshakeTimeout = 30s;
    crowded.requestTimeout = 30s;
    start(crowded);
    Scene scene;
    row.start(scene);

    const auto began = std::chrono::steady_clock::now();
    const Reply reply = client()->send(good());
    EXPECT_EQ(reply.status, 200) << curl_easy_strerror(reply.result);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // Liveness only.

    if (!scene.attacker) continue;
    RawClient& attacker = *scene.attacker;
    attacker.pumpUntil([&] { return attacker.goaway.has_value(); }, 5s);
    if (row.calmed) {
      ASSERT_TRUE(attacker.goawayLastStreamId.has_value());
      EXPECT_EQ(attacker.goawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    const std::int32_t last = attacker.goawayLastStreamId.value_or(INT32_MAX);
    for (const AcceptedPush& push : phone_.pushes()) {
      const auto sent = scene.streamOfPush.find(push.apnsId);
      if (sent == scene.streamOfPush.end()) continue;
      EXPECT_LE(sent->second, last) << "taken above the GOAWAY's last stream " << last;
    }
  }
}

// A client that resets each stream once it is answered, with thousands of
// streams on one connection: it is served to the end, and were any limit to
// send it away, nothing on a stream above the last its GOAWAY names is taken.
TEST_F(ProviderEndpointTest, TakesNothingAboveTheGoawayOfAClientResettingAnsweredStreams) {
  constexpr int kStreams = 3000;
  RawClient tidy(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(tidy.ready());
  tidy.resetWhenAnswered = true;
  std::map<std::string, std::int32_t> streamOfPush;
  for (int i = 0; i < kStreams; ++i) {
    auto fields = goodFields();
    const std::string id = PushService::makeApnsId();
    fields.emplace_back("apns-id", id);
    streamOfPush[id] = tidy.submitRequest(fields, R"({"aps":{"alert":"x"}})");
  }
  ASSERT_TRUE(tidy.flush());
  const auto answered = [&] {
    return static_cast<int>(tidy.headers.size()) == kStreams || tidy.goaway.has_value();
  };
  tidy.pumpUntil(answered, 60s);
  tidy.pumpUntil([&] { return tidy.closed; }, 5s);
  const std::int32_t last = tidy.goawayLastStreamId.value_or(INT32_MAX);
  std::size_t taken = 0;
  for (const AcceptedPush& push : phone_.pushes()) {
    const auto sent = streamOfPush.find(push.apnsId);
    ASSERT_NE(sent, streamOfPush.end());
    EXPECT_LE(sent->second, last) << "taken above the GOAWAY's last stream " << last;
    ++taken;
  }
  // Every stream up to the last was answered, and each once.
  std::size_t answeredUpToLast = 0;
  for (const auto& [stream, fields] : tidy.headers) answeredUpToLast += stream <= last;
  EXPECT_EQ(taken, answeredUpToLast);
  // Resetting what was answered is tidying up: no limit sends it away.
  EXPECT_FALSE(tidy.goaway.has_value()) << "sent away at stream " << last;
  EXPECT_EQ(taken, static_cast<std::size_t>(kStreams));
}

// A connection sent away while its client is still sending and not yet
// reading: the client, reading later, still gets every answer and the
// GOAWAY, not a reset that drops what the endpoint had sent (a push taken
// whose answer is lost is sent again, and shown twice).
TEST_F(ProviderEndpointTest, AClientStillSendingReadsEveryAnswerAndItsGoawayLater) {
  constexpr int kPushes = 90;
  RawClient client(endpoint_->port(), certificates_.authorityFile(), /*preface=*/true,
                   /*receiveBuffer=*/2048);
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.pumpUntil([&] { return client.settingsReceived; }));
  std::vector<std::int32_t> pushes;
  for (int i = 0; i < kPushes; ++i) {
    auto fields = goodFields();
    fields.emplace_back("x-pad", PushService::makeApnsId());
    pushes.push_back(client.submitRequest(fields, R"({"aps":{"alert":"x"}})"));
  }
  client.mute = true;
  ASSERT_TRUE(client.writeRaw(client.takeOutput()));
  for (int i = 0; i < 1000 && phone_.pushes().size() < kPushes; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(phone_.pushes().size(), static_cast<std::size_t>(kPushes));
  // Then, still without reading, oversized header lists, enough to be sent
  // away.
  for (int i = 0; i < 8; ++i) {
    auto fields = goodFields();
    fields.emplace_back("x-filler", std::string(17000, 'f'));
    client.submitRequest(fields, R"({"aps":{"alert":"x"}})");
  }
  ASSERT_TRUE(client.writeRaw(client.takeOutput()));
  std::this_thread::sleep_for(500ms);  // The endpoint is done meanwhile.
  client.mute = false;
  EXPECT_TRUE(client.pumpUntil([&] { return client.goaway.has_value(); }, 5s));
  EXPECT_EQ(client.goawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(phone_.pushes().size(), static_cast<std::size_t>(kPushes));
  for (const std::int32_t stream : pushes) EXPECT_EQ(client.status(stream), "200") << stream;
}

TEST_F(ProviderEndpointTest, ListensOnIPv6) {
  endpoint_.reset();
  start(options("[::1]"));
  const Reply reply = client("[::1]")->send(good());
  ASSERT_EQ(reply.result, CURLE_OK) << curl_easy_strerror(reply.result);
  EXPECT_EQ(reply.status, 200);
}

TEST_F(ProviderEndpointTest, StopsWithARequestHalfway) {
  RawClient slow(endpoint_->port(), certificates_.authorityFile());
  ASSERT_TRUE(slow.ready());
  slow.openStream(goodFields());
  ASSERT_TRUE(slow.pumpUntil([&] { return slow.settingsReceived; }));
  endpoint_->stop();
  endpoint_->stop();
  EXPECT_TRUE(slow.pumpUntil([&] { return slow.closed; }));
  // Told first, as the push service tells its clients when it goes down.
  ASSERT_TRUE(slow.goaway.has_value());
  EXPECT_EQ(slow.goawayCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(*slow.goaway, R"({"reason":"Shutdown"})");
}

TEST_F(ProviderEndpointTest, StartFailsWithAReason) {
  const auto accept = [](AcceptedPush) { return true; };
  using Edit = std::function<void(ProviderEndpoint::Options&)>;
  const Edit edits[] = {
      [](ProviderEndpoint::Options& o) { o.certificateFile = "/nonexistent.pem"; },
      [](ProviderEndpoint::Options& o) { o.keyFile = o.certificateFile; },
      [](ProviderEndpoint::Options& o) { o.providerKeyFile = o.certificateFile; },
      [](ProviderEndpoint::Options& o) { o.deviceToken = "not hex"; },
      [](ProviderEndpoint::Options& o) { o.topic.clear(); },
      [](ProviderEndpoint::Options& o) { o.address = "localhost"; },
      [this](ProviderEndpoint::Options& o) { o.port = endpoint_->port(); },
  };
  for (const Edit& edit : edits) {
    ProviderEndpoint::Options bad = options();
    edit(bad);
    std::string error;
    EXPECT_FALSE(ProviderEndpoint::start(bad, accept, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProviderEndpointAddress, SplitsAddressAndPort) {
  using Parsed = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(ProviderEndpoint::parseListenAddress("127.0.0.1:2197"), Parsed({"127.0.0.1", 2197}));
  EXPECT_EQ(ProviderEndpoint::parseListenAddress("[::1]:443"), Parsed({"::1", 443}));
  EXPECT_EQ(ProviderEndpoint::parseListenAddress("0.0.0.0:0"), Parsed({"0.0.0.0", 0}));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":443", "::1:443", "[::1]", "[]:1",
                          "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:44a"}) {
    EXPECT_EQ(ProviderEndpoint::parseListenAddress(bad), std::nullopt) << bad;
  }
}

}  // namespace
