// Each HTTP/2 connection of the endpoint: streams, settings, header and body
// limits, deadlines, idle time, abuse limits and GOAWAY.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "phone/PushService/ProviderEndpoint.h"
#include "tests/phone/PushService/EndpointFixture.h"
#include "tests/phone/PushService/RawClient.h"

namespace {

using namespace std::chrono_literals;
using PushService::AcceptedPush;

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
// reading: the client, reading later, even later than the endpoint lingers
// once its output is handed on, still gets every answer and the GOAWAY, not
// a reset that drops what the endpoint had sent (a push taken whose answer
// is lost is sent again, and shown twice).
TEST_F(ProviderEndpointTest, AClientStillSendingReadsEveryAnswerAndItsGoawayLater) {
  constexpr int kPushes = 90;
  for (const auto late : {500ms, 3000ms}) {
    SCOPED_TRACE(late.count());
    const std::size_t takenBefore = phone_.pushes().size();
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
    for (int i = 0; i < 1000 && phone_.pushes().size() < takenBefore + kPushes; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(phone_.pushes().size(), takenBefore + kPushes);
    // Then, still without reading, oversized header lists, enough to be sent
    // away.
    for (int i = 0; i < 8; ++i) {
      auto fields = goodFields();
      fields.emplace_back("x-filler", std::string(17000, 'f'));
      client.submitRequest(fields, R"({"aps":{"alert":"x"}})");
    }
    ASSERT_TRUE(client.writeRaw(client.takeOutput()));
    std::this_thread::sleep_for(late);  // A client busy elsewhere meanwhile.
    client.mute = false;
    client.ping();  // Still sending, before it reads.
    EXPECT_TRUE(client.pumpUntil([&] { return client.goaway.has_value(); }, 30s));
    EXPECT_EQ(client.goawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(phone_.pushes().size(), takenBefore + kPushes);
    for (const std::int32_t stream : pushes) EXPECT_EQ(client.status(stream), "200") << stream;
  }
}

// A client that says it sends nothing more, in the same write as its last
// pushes, still gets an answer for each push taken (or it sends them again
// elsewhere, and they show twice), even when it reads late; then the
// endpoint closes.
TEST_F(ProviderEndpointTest, AClientThatSendsNothingMoreGetsEveryAnswerItIsOwed) {
  // As many as the endpoint lets a client have open at once.
  constexpr int kPushes = 100;
  for (const bool closeNotify : {false, true}) {
    SCOPED_TRACE(closeNotify ? "TLS close_notify" : "its side of TCP shut");
    const std::size_t takenBefore = phone_.pushes().size();
    RawClient client(endpoint_->port(), certificates_.authorityFile());
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(client.pumpUntil([&] { return client.settingsReceived; }));
    std::vector<std::int32_t> pushes;
    for (int i = 0; i < kPushes; ++i) {
      pushes.push_back(client.submitRequest(goodFields(), R"({"aps":{"alert":"x"}})"));
    }
    client.mute = true;
    ASSERT_TRUE(client.writeRaw(client.takeOutput()));
    ASSERT_TRUE(client.finishSending(closeNotify));
    for (int i = 0; i < 2000 && phone_.pushes().size() < takenBefore + kPushes; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(phone_.pushes().size(), takenBefore + kPushes);
    std::this_thread::sleep_for(1s);  // A client busy elsewhere meanwhile.
    EXPECT_TRUE(client.pumpUntil(
        [&] {
          return std::all_of(pushes.begin(), pushes.end(),
                             [&](std::int32_t stream) { return client.status(stream) == "200"; });
        },
        30s));
    // Then the endpoint closes: the client's reads end.
    EXPECT_TRUE(client.pumpUntil([&] { return client.closed; }, 10s));
  }
}

// A client that says it sends nothing more and then never reads: what it is
// owed waits for room without the endpoint spinning on the input that has
// ended, and the endpoint lets the connection go within the bound it gives
// such a client (20 s). The endpoint runs in this process: its end of the
// connection is found among the process's descriptors, given a small send
// buffer so that its answers wait, and seen to close.
TEST_F(ProviderEndpointTest, AClientThatSendsNothingMoreAndNeverReadsIsLetGoWithinItsBound) {
  const auto openDescriptors = [] {
    std::set<int> open;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      open.insert(std::stoi(entry->path().filename().string()));
    }
    return open;
  };
  const std::set<int> before = openDescriptors();
  RawClient client(endpoint_->port(), certificates_.authorityFile(), /*preface=*/true,
                   /*receiveBuffer=*/2048);
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.pumpUntil([&] { return client.settingsReceived; }));
  // The new descriptor whose peer is the client's socket.
  sockaddr_in clientAddress{};
  socklen_t length = sizeof clientAddress;
  ASSERT_EQ(
      ::getsockname(client.descriptor(), reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);
  std::vector<int> endpointSide;
  for (const int fd : openDescriptors()) {
    sockaddr_in peer{};
    length = sizeof peer;
    if (!before.count(fd) && fd != client.descriptor() &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_port == clientAddress.sin_port) {
      endpointSide.push_back(fd);
    }
  }
  ASSERT_EQ(endpointSide.size(), 1u);
  // Its socket by inode: a descriptor number is taken again once freed.
  const auto socketName = [](int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  };
  const std::string endpointSocket = socketName(endpointSide[0]);
  const int sendBuffer = 4096;
  ASSERT_EQ(::setsockopt(endpointSide[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer),
            0);
  // Each PING is answered: more answers than the client's window and the
  // endpoint's send buffer hold, and fewer than nghttp2 queues before it
  // calls the client a flood.
  client.mute = true;
  std::string pings;
  for (int i = 0; i < 950; ++i) {
    nghttp2_submit_ping(client.session(), NGHTTP2_FLAG_NONE, nullptr);
    pings += client.takeOutput();
  }
  ASSERT_TRUE(client.writeRaw(pings));
  ASSERT_TRUE(client.finishSending(/*closeNotify=*/false));
  rusage started{}, slept{};
  ::getrusage(RUSAGE_SELF, &started);
  std::this_thread::sleep_for(2s);
  ::getrusage(RUSAGE_SELF, &slept);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  const double busy = seconds(slept.ru_utime) - seconds(started.ru_utime) +
                      seconds(slept.ru_stime) - seconds(started.ru_stime);
  EXPECT_LT(busy, 1.0) << "the endpoint spins on an ended input";
  EXPECT_EQ(socketName(endpointSide[0]), endpointSocket) << "let go while answers wait";
  bool letGo = false;
  for (int i = 0; i < 300 && !letGo; ++i) {
    std::this_thread::sleep_for(100ms);
    letGo = socketName(endpointSide[0]) != endpointSocket;
  }
  EXPECT_TRUE(letGo) << "a client that never reads is held past its bound";
}

}  // namespace
