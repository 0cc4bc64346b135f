// The phone taking pushes as the push service's provider API, from outside:
// the real RavelwickWake started with --apns on a loopback port, a real
// HTTP/2 client (libcurl) sending signed requests, and an HTTPS wake server
// inside the test that the extension reports to. What the phone shows on its
// standard output is checked against what the client was answered.
// Durations bound waits and are never asserted on.

#include "tests/phone/PushServicePhone.h"

namespace {

using namespace push_service_test;

TEST_F(PushServiceEndToEndTest, AnAcceptedWakePushIsShownRewrittenUnderItsApnsId) {
  // The phone makes up the apns-id when the request has none, or echoes it.
  for (const std::string given : {"", "123E4567-E89B-12D3-A456-4266554400A0"}) {
    SCOPED_TRACE("apns-id given: '" + given + "'");
    const Reply reply = send(alert(wakePush(wakeServer_.origin("/three")), given));
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    if (!given.empty()) {
      EXPECT_EQ(reply.apnsId, given);
    }
    ASSERT_FALSE(reply.apnsId.empty());
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    const JSONValue shown = parse(*line);
    EXPECT_EQ(shown["apnsId"], reply.apnsId) << *line;
    EXPECT_FALSE(shown.contains("line")) << *line;
    EXPECT_EQ(shown["via"], "extension") << *line;
    EXPECT_EQ(shown["body"], kThreeWaiting) << *line;
    EXPECT_EQ(shown["rewritten"], true) << *line;
    EXPECT_TRUE(shown["elapsedMs"].is_number_integer()) << *line;
  }
  EXPECT_EQ(wakeServer_.requestCount(), 2u);
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

TEST_F(PushServiceEndToEndTest, APushSentThroughTheEndpointSaysWhyItWasShownAsSent) {
  // The exchange's record travels from the extension to the shown line as
  // it does on standard input: each reason, with what the exchange saw.
  struct Row {
    const char* name;
    std::string payload;
    const char* code;
    const char* inDetail;
  };
  const Row rows[] = {
      {"answered 500", wakePush(wakeServer_.origin("/fail")), "exchange-answered",
       R"(the wake server answered 500: {"error":"boom"})"},
      {"refused", wakePush("https://127.0.0.1:1"), "exchange-failed", "refused"},
      {"no wake members", R"({"aps":{"alert":{"body":"Ready"},"mutable-content":1}})",
       "no-exchange", "without making a request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = send(alert(row.payload));
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    const JSONValue shown = parse(*line);
    EXPECT_EQ(shown["apnsId"], reply.apnsId) << *line;
    EXPECT_EQ(shown["rewritten"], false) << *line;
    EXPECT_EQ(shown["why"]["code"], row.code) << *line;
    EXPECT_NE(shown["why"]["detail"].get<std::string>().find(row.inDetail), std::string::npos)
        << *line;
  }
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

TEST_F(PushServiceEndToEndTest, ARefusedRequestIsNeverShownNorReachesTheExtension) {
  TestProviderKey stranger;
  const std::string push = wakePush(wakeServer_.origin("/three"));
  struct Row {
    const char* name;
    Request request;
    long status;
    const char* reason;
  };
  std::vector<Row> rows = {
      {"token signed by another key", alert(push), 403, "InvalidProviderToken"},
      {"no token", alert(push), 403, "MissingProviderToken"},
      {"another device", alert(push), 400, "BadDeviceToken"},
      {"another app", alert(push), 400, "DeviceTokenNotForTopic"},
      {"not JSON", alert("{\"aps\":"), 400, "PayloadEmpty"},
  };
  rows[0].request.headers[0] = bearer(stranger);
  rows[1].request.headers.erase(rows[1].request.headers.begin());
  rows[2].request.deviceToken = "0123456789abcdef";
  rows[3].request.headers[1] = "apns-topic: com.example.other";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = send(row.request);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, std::string(R"({"reason":")") + row.reason + R"("})");
  }
  // A good push after them is the first thing shown.
  const Reply good = send(alert(push));
  ASSERT_EQ(good.status, 200);
  const std::optional<std::string> line = phone_->readLine();
  ASSERT_TRUE(line) << phone_->errorText();
  EXPECT_EQ(parse(*line)["apnsId"], good.apnsId) << *line;
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
  EXPECT_EQ(wakeServer_.requestCount(), 1u);
  // The start, and nothing about the refusals: no token is ever logged.
  const std::string error = phone_->errorText();
  EXPECT_EQ(lineCount(error), 1u) << error;
}

TEST_F(PushServiceEndToEndTest, OtherPushTypesAreAcceptedNotShownAndSaidInOneLine) {
  struct Row {
    const char* type;
    std::string topic;
    std::string payload;
  };
  const std::vector<Row> rows = {
      {"background", kTopic, R"({"aps":{"content-available":1}})"},
      {"voip", std::string(kTopic) + ".voip", R"({"call":"incoming"})"},
      {"liveactivity", std::string(kTopic) + ".push-type.liveactivity",
       R"({"aps":{"event":"update","timestamp":1,"content-state":{}}})"},
  };
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    Request request;
    request.headers = {bearer(key_), "apns-topic: " + row.topic,
                       std::string("apns-push-type: ") + row.type, "apns-priority: 5"};
    request.body = row.payload;
    const Reply reply = send(request);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200) << reply.body;
    ids.push_back(reply.apnsId);
  }
  // An alert behind them is shown first: none of them was.
  const Reply shown = send(alert(R"({"aps":{"alert":"plain"}})"));
  ASSERT_EQ(shown.status, 200);
  const std::optional<std::string> line = phone_->readLine();
  ASSERT_TRUE(line) << phone_->errorText();
  EXPECT_EQ(parse(*line)["apnsId"], shown.apnsId) << *line;
  EXPECT_EQ(parse(*line)["via"], "host") << *line;
  EXPECT_EQ(parse(*line)["why"]["code"], "not-for-extension") << *line;
  EXPECT_EQ(stopPhone(), std::vector<std::string>());

  const std::string error = phone_->errorText();
  EXPECT_EQ(lineCount(error), 1 + rows.size()) << error;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const std::string said = "push " + ids[index] + " is a " + rows[index].type + " push";
    EXPECT_NE(error.find(said), std::string::npos) << said << " in\n" << error;
  }
  EXPECT_EQ(error.find(shown.apnsId), std::string::npos) << error;
}

TEST_F(PushServiceEndToEndTest, ConcurrentStreamsAndConnectionsAreEachShownOnce) {
  // Fewer than the host's window, so that every push is accepted.
  constexpr int kConnections = 4;
  constexpr int kStreamsEach = 10;
  std::vector<std::vector<Reply>> replies(kConnections);
  std::vector<std::thread> clients;
  for (int connection = 0; connection < kConnections; ++connection) {
    clients.emplace_back([this, connection, &replies] {
      std::vector<Request> requests;
      for (int stream = 0; stream < kStreamsEach; ++stream) {
        const std::string receipt = std::to_string(connection) + "-" + std::to_string(stream);
        requests.push_back(alert(stream % 2
                                     ? wakePush(wakeServer_.origin("/three"), receipt)
                                     : R"({"aps":{"alert":"plain"},"n":")" + receipt + R"("})"));
      }
      replies[connection] = sendTogether(requests);
    });
  }
  for (std::thread& client : clients) client.join();

  std::set<std::string> accepted;
  for (const std::vector<Reply>& connection : replies) {
    for (const Reply& reply : connection) {
      EXPECT_EQ(reply.result, CURLE_OK);
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_TRUE(accepted.insert(reply.apnsId).second) << "apns-id twice: " << reply.apnsId;
    }
  }
  ASSERT_EQ(accepted.size(), static_cast<std::size_t>(kConnections * kStreamsEach));
  std::map<std::string, int> timesShown;
  int rewritten = 0;
  for (std::size_t count = 0; count < accepted.size(); ++count) {
    const std::optional<std::string> line = phone_->readLine(milliseconds(30000));
    ASSERT_TRUE(line) << count << " shown; " << phone_->errorText();
    const JSONValue shown = parse(*line);
    ++timesShown[shown["apnsId"].get<std::string>()];
    if (shown["body"] == kThreeWaiting) ++rewritten;
  }
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
  EXPECT_EQ(timesShown.size(), accepted.size());
  for (const auto& [apnsId, times] : timesShown) {
    EXPECT_EQ(accepted.count(apnsId), 1u) << apnsId;
    EXPECT_EQ(times, 1) << apnsId;
  }
  EXPECT_EQ(rewritten, kConnections * kStreamsEach / 2);
  EXPECT_EQ(wakeServer_.requestCount(), static_cast<std::size_t>(kConnections * kStreamsEach / 2));
}

TEST_F(PushServiceEndToEndTest, AStopSignalShowsEveryAcceptedPushAsSent) {
  constexpr int kPending = 3;
  std::set<std::string> accepted;
  for (int push = 0; push < kPending; ++push) {
    const Reply reply = send(alert(wakePush(wakeServer_.origin("/held"))));
    ASSERT_EQ(reply.status, 200) << reply.body;
    accepted.insert(reply.apnsId);
  }
  // The extension is waiting for the wake server's answer.
  ASSERT_TRUE(wakeServer_.waitForRequests(1, milliseconds(20000))) << phone_->errorText();
  const std::vector<std::string> lines = stopPhone();
  std::set<std::string> shown;
  for (const std::string& line : lines) {
    const JSONValue push = parse(line);
    EXPECT_EQ(push["via"], "host") << line;
    EXPECT_EQ(push["body"], kOriginal) << line;
    EXPECT_EQ(push["why"]["code"], "phone-stopped") << line;
    EXPECT_TRUE(shown.insert(push["apnsId"].get<std::string>()).second) << line;
  }
  EXPECT_EQ(shown, accepted);
}

TEST_F(PushServiceEndToEndTest, AFullPhoneAnswersTooManyRequestsAndShowsOnlyWhatItTook) {
  // Wake pushes whose extension waits on the wake server fill the host.
  std::set<std::string> accepted;
  std::set<std::string> refused;
  fillUntilRefused(wakePush(wakeServer_.origin("/held")), kWakeCapacity, accepted, refused);
  ASSERT_FALSE(refused.empty()) << accepted.size() << " accepted, none refused";
  // Wake pushes held up on a slow server cost ordinary alerts nothing: they
  // need no extension, and are taken and shown at once.
  for (int i = 0; i < 3; ++i) {
    const Reply ordinary = send(alert(R"({"aps":{"alert":"plain"}})"));
    ASSERT_EQ(ordinary.status, 200) << ordinary.body;
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    EXPECT_EQ(parse(*line)["apnsId"], ordinary.apnsId) << *line;
    EXPECT_EQ(parse(*line)["via"], "host") << *line;
  }
  // And still no room for another wake push.
  EXPECT_EQ(send(alert(wakePush(wakeServer_.origin("/held")))).status, 429);
  // Once the wake server answers, every push the phone took is rewritten,
  // those it held back for room too, with no further request to wake it.
  wakeServer_.release();
  std::multiset<std::string> shown;
  for (std::size_t index = 0; index < accepted.size(); ++index) {
    std::optional<std::string> line = phone_->readLine(milliseconds(20000));
    ASSERT_TRUE(line) << "only " << index << " of " << accepted.size() << " shown";
    const JSONValue push = parse(*line);
    EXPECT_EQ(push["via"], "extension");
    EXPECT_EQ(push["body"], kThreeWaiting);
    shown.insert(push["apnsId"].get<std::string>());
  }
  EXPECT_EQ(shown, std::multiset<std::string>(accepted.begin(), accepted.end()));
  EXPECT_EQ(stopPhone().size(), 0u);
}

TEST_F(PushServiceEndToEndTest, AStopSignalShowsEveryPushAnsweredWhileTheHostWasFull) {
  // With the wake server holding its answers the phone takes a window's
  // worth to the extension, as many to wait for room and as many queued for
  // the host to take, and refuses the rest. A stop shows every push it
  // answered 200, wherever the push waits.
  std::set<std::string> accepted;
  std::set<std::string> refused;
  fillUntilRefused(wakePush(wakeServer_.origin("/held")), kWakeCapacity, accepted, refused);
  ASSERT_FALSE(refused.empty()) << accepted.size() << " accepted, none refused";
  EXPECT_EQ(accepted.size(), kWakeCapacity);
  ASSERT_TRUE(wakeServer_.waitForRequests(1, milliseconds(20000))) << phone_->errorText();
  std::multiset<std::string> shown;
  for (const std::string& line : stopPhone()) {
    const JSONValue push = parse(line);
    EXPECT_EQ(push["via"], "host") << line;
    shown.insert(push["apnsId"].get<std::string>());
  }
  EXPECT_EQ(shown.size(), accepted.size());
  EXPECT_EQ(shown, std::multiset<std::string>(accepted.begin(), accepted.end()));
}

// Ordinary alerts wait for nothing but standard output: while nobody reads
// it, they are taken up to the bound on unwritten lines, then answered 429,
// and every one taken is shown once output is read again.
TEST_F(PushServiceEndToEndTest, AnUnreadOutputRefusesOrdinaryAlertsOnceItsBoundIsReached) {
  constexpr int kBatch = 50;
  constexpr int kMostBatches = 40;
  phone_->pauseOutput(true);
  std::vector<std::string> accepted;
  bool refused = false;
  for (int batch = 0; batch < kMostBatches && !refused; ++batch) {
    const std::vector<Request> requests(kBatch, alert(R"({"aps":{"alert":"plain"}})"));
    for (const Reply& reply : sendTogether(requests)) {
      ASSERT_EQ(reply.result, CURLE_OK);
      if (reply.status == 200) {
        accepted.push_back(reply.apnsId);
      } else {
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.body, R"({"reason":"TooManyRequests"})");
        refused = true;
      }
    }
  }
  EXPECT_TRUE(refused) << accepted.size() << " taken with nobody reading";
  phone_->pauseOutput(false);
  std::set<std::string> shown;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << "only " << i << " of " << accepted.size() << " shown";
    shown.insert(parse(*line)["apnsId"].get<std::string>());
  }
  EXPECT_EQ(shown, std::set<std::string>(accepted.begin(), accepted.end()));
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

// The shown line says how the push was sent, so that a developer can check
// what their client sent, and which earlier push a collapse id replaces.
TEST_F(PushServiceEndToEndTest, TheShownLineSaysHowThePushWasSentAndWhatItReplaces) {
  Request first = alert(R"({"aps":{"alert":"1-0"}})");
  first.headers.insert(first.headers.end(),
                       {"apns-priority: 5", "apns-expiration: 0", "apns-collapse-id: score"});
  const Reply firstReply = send(first);
  ASSERT_EQ(firstReply.status, 200);
  Request second = alert(R"({"aps":{"alert":"2-0"}})");
  second.headers.push_back("apns-collapse-id: score");
  const Reply secondReply = send(second);
  ASSERT_EQ(secondReply.status, 200);
  const Reply plain = send(alert(R"({"aps":{"alert":"news"}})"));
  ASSERT_EQ(plain.status, 200);

  const JSONValue expected[] = {
      {{"apnsId", firstReply.apnsId},
       {"pushType", "alert"},
       {"priority", 5},
       {"expiration", 0},
       {"collapseId", "score"}},
      {{"apnsId", secondReply.apnsId},
       {"pushType", "alert"},
       {"priority", 10},
       {"collapseId", "score"},
       {"replaces", firstReply.apnsId}},
      {{"apnsId", plain.apnsId}, {"pushType", "alert"}, {"priority", 10}},
  };
  for (const JSONValue& fields : expected) {
    const std::optional<std::string> line = phone_->readLine();
    ASSERT_TRUE(line) << phone_->errorText();
    const JSONValue shown = parse(*line);
    for (const auto& [key, value] : fields.items()) EXPECT_EQ(shown[key], value) << *line;
    for (const char* absent : {"expiration", "collapseId", "replaces"}) {
      if (!fields.contains(absent)) {
        EXPECT_FALSE(shown.contains(absent)) << *line;
      }
    }
  }
  EXPECT_EQ(stopPhone(), std::vector<std::string>());
}

// A client that resets every stream as soon as its answer comes, with
// thousands of pushes on one connection (as some provider libraries do): it
// is served to the end, no push on a stream above the last of any GOAWAY is
// shown, and every push answered 200 is shown once.
TEST_F(PushServiceEndToEndTest, NothingAboveAGoawaysLastStreamIsShown) {
  constexpr int kStreams = 3000;
  RawClient tidy(port_, certificates_.authorityFile());
  ASSERT_TRUE(tidy.ready());
  tidy.resetWhenAnswered = true;
  std::map<std::string, std::int32_t> streamOfPush;
  const std::string token = key_.token(kKeyId, kTeamId, issuedAt_);
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = PushService::makeApnsId();
    streamOfPush[id] = tidy.submitRequest({{":method", "POST"},
                                           {":scheme", "https"},
                                           {":authority", "127.0.0.1"},
                                           {":path", std::string("/3/device/") + kDeviceToken},
                                           {"authorization", "bearer " + token},
                                           {"apns-topic", kTopic},
                                           {"apns-id", id}},
                                          R"({"aps":{"alert":"tidy"}})");
  }
  ASSERT_TRUE(tidy.flush());
  tidy.pumpUntil(
      [&] { return static_cast<int>(tidy.headers.size()) == kStreams || tidy.goaway.has_value(); },
      std::chrono::seconds(60));
  tidy.pumpUntil([&] { return tidy.closed; }, std::chrono::seconds(2));
  const std::int32_t last = tidy.goawayLastStreamId.value_or(INT32_MAX);
  std::set<std::string> answered;
  for (const auto& [id, stream] : streamOfPush) {
    if (tidy.status(stream) == "200") answered.insert(id);
  }
  // Every line shown so far, and those of pushes taken but not yet shown.
  std::multiset<std::string> shown;
  for (const std::string& line : stopPhone()) {
    const std::string id = parse(line)["apnsId"].get<std::string>();
    shown.insert(id);
    const auto sent = streamOfPush.find(id);
    ASSERT_NE(sent, streamOfPush.end()) << line;
    EXPECT_LE(sent->second, last) << "shown above the GOAWAY's last stream " << last;
  }
  EXPECT_EQ(shown, std::multiset<std::string>(answered.begin(), answered.end()));
  // Resets of streams already answered cost the phone nothing: such a
  // client is served to the end, never sent away.
  EXPECT_FALSE(tidy.goaway.has_value()) << "sent away at stream " << last;
  EXPECT_EQ(tidy.headers.size(), static_cast<std::size_t>(kStreams));
}

}  // namespace
