// The endpoint's listener and loop: connections served side by side and in
// turns, slots and who gives way, running out of descriptors, IPv6.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "phone/PushService/ProviderEndpoint.h"
#include "tests/phone/PushService/EndpointFixture.h"
#include "tests/phone/PushService/RawClient.h"
#include "tests/support/DescriptorFaults.h"

namespace {

using namespace std::chrono_literals;
using PushService::AcceptedPush;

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

TEST_F(ProviderEndpointTest, ListensOnIPv6) {
  endpoint_.reset();
  start(options("[::1]"));
  const Reply reply = client("[::1]")->send(good());
  ASSERT_EQ(reply.result, CURLE_OK) << curl_easy_strerror(reply.result);
  EXPECT_EQ(reply.status, 200);
}

}  // namespace
