/*
 * Checks each UpdateServerRequest query against a loopback HTTP server that returns one fixed body
 * and status, asserting the request target the server received, the return value and what happens
 * to the output arguments. BuildReplyReader is also driven directly, with each body fed whole, one
 * byte at a time and in five-byte pieces, so that its result cannot depend on where the reply is
 * split. Failure wording is checked through LogCapture on DEBUG_ServerComm and through
 * LastFailure, which must name the server's URL.
 */
#include "updater/UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/Log.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/LoopbackHttpServer.h"

namespace {

// A server that answers every request with the same body and status.
struct FixedServer {
  // The lambda captures body and status by value, so the reply outlives the constructor's
  // arguments; the request line is ignored, so every path and query gets the same answer.
  explicit FixedServer(std::string body, int status = 200)
      : server([body, status](const std::string&) { return LoopbackHttpServer::Reply(status, body); }) {}
  std::string url() const { return server.url(); }
  // Returns the target only when exactly one request arrived; otherwise it returns "requests: N",
  // which matches no expected target, so the failing check shows the count.
  std::string target() const {
    const auto seen = server.requests();
    if (seen.size() != 1) return "requests: " + std::to_string(seen.size());
    const std::string& line = seen[0];
    // Drops the first four characters ("GET ") and everything from the last space on; for "GET /x
    // HTTP/1.1", rfind gives 6 and substr(4, 2) gives "/x".
    return line.substr(4, line.rfind(' ') - 4);
  }
  LoopbackHttpServer server;
};

TEST(UpdateServerRequest, PingAcceptsOnlyAnOkFirstLineWithStatus200) {
  {
    FixedServer s("ok\n");
    EXPECT_TRUE(UpdateServerRequest::ping(s.url().c_str()));
    // Every parameter, including the last one, is followed by '&', so the target ends in '&'.
    EXPECT_EQ(s.target(), "/cgi/u?op=hi&rv=2&");
  }
  {
    // Blank lines are skipped, and only the first two characters of the first remaining line are
    // compared, so "okay" passes.
    FixedServer s("\n\nokay\n");
    EXPECT_TRUE(UpdateServerRequest::ping(s.url().c_str()))
        << "only two characters compared, blank lines skipped";
  }
  {
    LogCapture log(DEBUG_ServerComm);
    // Only the first non-blank line counts, so an "ok" after "error" does not rescue the reply.
    FixedServer s("error\nok\n");
    EXPECT_FALSE(UpdateServerRequest::ping(s.url().c_str()));
    EXPECT_NE(log.text().find("ServerCommClass: ping failed [" + s.url() + "?op=hi&rv=2&]\n"),
              std::string::npos)
        << log.text();
  }
  {
    FixedServer s("");
    EXPECT_FALSE(UpdateServerRequest::ping(s.url().c_str())) << "empty body";
  }
  {
    LogCapture log(DEBUG_ServerComm);
    // A non-200 status fails even when the body is a good "ok"; the log shows the status and the
    // raw body.
    FixedServer s("ok\n", 503);
    EXPECT_FALSE(UpdateServerRequest::ping(s.url().c_str()));
    EXPECT_NE(log.text().find("PING ==> [503] [ok\n]"), std::string::npos) << log.text();
  }
  {
    LogCapture log(DEBUG_ServerComm);
    // RefusingPort yields a URL that refuses connections, so the log carries libcurl's connect
    // error followed by the full URL with its query.
    RefusingPort closed;
    EXPECT_FALSE(UpdateServerRequest::ping(closed.url().c_str()));
    EXPECT_NE(log.text().find("ping ==> [Couldn't connect to server (" + closed.url() + "?op=hi&rv=2&)]"),
              std::string::npos)
        << log.text();
  }
}

TEST(UpdateServerRequest, QueryBuildSetsOnlyThePresentLines) {
  std::string build = "keep", firmware = "keep";
  {
    // The lines split on '\n' with one trailing '\r' dropped; the third line is "FW-A\rjunk", and
    // QueryBuild cuts it at the inner '\r'.
    FixedServer s("ok\r\n1234\r\nFW-A\rjunk\n");
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(0x1A2B, build, firmware, s.url().c_str()));
    // The serial is written as eight uppercase hex digits: 0x1A2B becomes "00001A2B".
    EXPECT_EQ(s.target(), "/cgi/u?op=qu&sn=00001A2B&");
    EXPECT_EQ(build, "1234");
    EXPECT_EQ(firmware, "FW-A") << "identifier ends at the first \\r";
  }
  build = firmware = "keep";
  {
    // When the firmware line is missing, firmware keeps its old value instead of being cleared.
    FixedServer s("ok\n1240\n");
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(1, build, firmware, s.url().c_str()));
    EXPECT_EQ(build, "1240");
    EXPECT_EQ(firmware, "keep");
  }
  build = firmware = "keep";
  {
    // A reply that is not ok leaves both outputs untouched, even though lines follow.
    FixedServer s("error\n1\n2\n");
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, firmware, s.url().c_str()));
    EXPECT_EQ(build, "keep");
    EXPECT_EQ(firmware, "keep");
  }
}

TEST(UpdateServerRequest, GetBuildSendsParametersInKeyOrderAndClearsOnOk) {
  std::string bird = "old";
  {
    FixedServer s("ok\nYmlyZA==\n");
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0x1A2B, "X", "1234", bird, s.url().c_str(), true));
    // The parameters appear in alphabetical key order (bld, fw, no_cal, op, sn), not in argument
    // order.
    EXPECT_EQ(s.target(), "/cgi/u?bld=1234&fw=X&no_cal=true&op=bird&sn=00001A2B&");
    EXPECT_EQ(bird, "YmlyZA==");
  }
  {
    FixedServer s("ok\n");
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0x1A2B, "X", "1234", bird, s.url().c_str(), false));
    EXPECT_EQ(s.target(), "/cgi/u?bld=1234&fw=X&no_cal=false&op=bird&sn=00001A2B&");
    EXPECT_EQ(bird, "") << "an ok reply without the file clears the text";
  }
  bird = "old";
  {
    // A 404 fails even with an ok body, and the text keeps its old value.
    FixedServer s("ok\nAAAA\n", 404);
    EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "X", "1", bird, s.url().c_str()));
    EXPECT_EQ(bird, "old");
  }
}

// The streamed reply: every body read whole, one byte at a time and in
// pieces of 5, with the same outcome and the same bytes each way.
TEST(UpdateServerRequest, BuildReplyReaderDecodesTheFileLineAsItArrives) {
  using State = BuildReplyReader::State;
  // One body with the reader state it must reach in all three ways of feeding it.
  struct Case {
    const char* body;
    State state;
    const char* bytes;  // what the sink got, for Done
    // Cap on decoded bytes that the reader may pass to the sink.
    uint64_t maxBytes = 1024;
    // When true, the sink returns false, refusing the data.
    bool refuse = false;
  };
  // The cases also cover a file line without a final newline, which completes only at end(), and
  // the same 8-byte file passing with a cap of 8 but giving TooLarge with 7. A lone '\r' line
  // counts as blank, whereas "\r\r" before the text, a '\r' inside it, bad padding or data after
  // the padding all give NotBase64.
  const Case cases[] = {
      {"ok\nYmlyZA==\n", State::Done, "bird"},
      {"\n\r\nokay\r\n\r\n\nYmlyZA==\r\nmore\n", State::Done, "bird"},
      {"ok\nYmlyZA==", State::Done, "bird"},
      {"ok\nYmlyZGJpcmQ=\n", State::Done, "birdbird", 8},
      {"ok\n", State::Done, ""},
      {"ok\n\r\n\r", State::Done, ""},
      {"", State::NotOk, ""},
      {"o\r\nk\nYmlyZA==\n", State::NotOk, ""},
      {"error\nYmlyZA==\n", State::NotOk, ""},
      {"ok\nYmly*A==\n", State::NotBase64, ""},
      {"ok\nYmlyZA=\n", State::NotBase64, ""},
      {"ok\nYmly\rZA==\n", State::NotBase64, ""},
      {"ok\n\r\rYmlyZA==\n", State::NotBase64, ""},
      {"ok\nYmlyZA==Ymly\n", State::NotBase64, ""},
      {"ok\nYmlyZGJpcmQ=\n", State::TooLarge, "", 7},
      {"ok\nYmlyZA==\n", State::SinkFailed, "", 1024, true},
  };
  for (const Case& c : cases) {
    const std::string body = c.body;
    // body.size() + 1 gives one feed holding the whole body, while 1 and 5 split it across every
    // possible boundary.
    for (const size_t piece : {body.size() + 1, size_t{1}, size_t{5}}) {
      std::string got;
      BuildReplyReader reader(
          [&](const uint8_t* data, size_t size) {
            got.append(reinterpret_cast<const char*>(data), size);
            return !c.refuse;
          },
          c.maxBytes);
      bool more = true;
      // Feeding stops as soon as feed returns false, which means the reader wants no more input.
      for (size_t at = 0; more && at < body.size(); at += piece)
        more = reader.feed(body.data() + at, std::min(piece, body.size() - at));
      // end() is called only when the reader still wanted input, which is what turns a complete
      // text with no final newline into Done.
      if (more) reader.end();
      EXPECT_EQ(static_cast<int>(reader.state()), static_cast<int>(c.state))
          << c.body << " in pieces of " << piece;
      // The cap holds even for failing cases, so a TooLarge reply never leaks extra bytes to the
      // sink.
      EXPECT_LE(got.size(), c.maxBytes) << c.body;
      if (c.state == State::Done) {
        EXPECT_EQ(got, c.bytes) << c.body << " in pieces of " << piece;
        // hasText is true exactly when decoded bytes reached the sink, so a bare "ok" reports no
        // text.
        EXPECT_EQ(reader.hasText(), !got.empty()) << c.body;
        EXPECT_EQ(reader.bytes(), got.size()) << c.body;
      }
    }
  }
}

// Streamed: the file's bytes reach the sink; a file past the cap, a cut
// reply and a refusal fail the query with the reason, a sink's refusal and
// text that is not base64 do not (the caller words those).
TEST(UpdateServerRequest, StreamedGetBuildFailsPastTheCapAndOnCutReplies) {
  // The reply is a complete raw HTTP response, so a case can send a body shorter than its
  // Content-Length.
  struct Case {
    std::string reply;
    bool ok;
    const char* failure;  // part of LastFailure, for a failed query
    const char* bytes;
  };
  // The third case promises 40 bytes and closes early (partial file); the last case has a '*' and
  // still returns true, because bad base64 does not fail the query.
  const Case cases[] = {
      {LoopbackHttpServer::Reply(200, "ok\nYmlyZA==\n"), true, "", "bird"},
      {LoopbackHttpServer::Reply(200, "ok\nYmlyZGJpcmQ=\n"), false, " holds a file over 7 bytes", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nok\nYmly", false, "partial file", ""},
      {LoopbackHttpServer::Reply(200, "no\nYmlyZA==\n"), false, " answered \"no\"", ""},
      {LoopbackHttpServer::Reply(503, "ok\nYmlyZA==\n"), false, "HTTP 503 from ", ""},
      {LoopbackHttpServer::Reply(200, "ok\nYm*yZA==\n"), true, "", ""},
  };
  for (const Case& c : cases) {
    // c is captured by reference, which is fine because the server lives only inside this loop
    // pass.
    LoopbackHttpServer s([&c](const std::string&) { return c.reply; });
    std::string got;
    BuildReplyReader reader(
        [&got](const uint8_t* data, size_t size) {
          got.append(reinterpret_cast<const char*>(data), size);
          return true;
        },
        7);
    EXPECT_EQ(UpdateServerRequest::GetBuild(0x1A2B, "X", "1234", reader, s.url().c_str(), false), c.ok)
        << c.reply;
    if (!c.ok) {
      EXPECT_NE(UpdateServerRequest::LastFailure().find(c.failure), std::string::npos)
          << UpdateServerRequest::LastFailure();
      // Every failure message must contain the server URL, whichever case caused it.
      EXPECT_NE(UpdateServerRequest::LastFailure().find(s.url()), std::string::npos) << "names the server";
    }
    EXPECT_LE(got.size(), 7u);
    if (c.ok) {
      EXPECT_EQ(got, c.bytes) << c.reply;
    }
  }
}

TEST(UpdateServerRequest, GetBuildListKeepsLinesOfThreeOrMoreAndTheFirstOfEachBuild) {
  // The stale entry shows that the map is cleared rather than merged into.
  std::map<std::string, std::string> builds = {{"stale", "x"}};
  {
    // "7" is dropped because it is shorter than three characters; "1210" has no ';' and gets an
    // empty version; the second "1200" line is ignored because the first one is kept.
    FixedServer s("ok\n1200;2.1.0\n1180;2.0.9\n7\n1210\n1200;9.9.9\n");
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(0xABCDEF01, builds, s.url().c_str()));
    EXPECT_EQ(s.target(), "/cgi/u?op=builds&sn=ABCDEF01&");
  }
  const std::map<std::string, std::string> expected = {{"1180", "2.0.9"}, {"1200", "2.1.0"}, {"1210", ""}};
  EXPECT_EQ(builds, expected);
  {
    FixedServer s("no\n1200;2.1.0\n");
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(1, builds, s.url().c_str()));
    // Because the map is cleared before the request, a failed query leaves it empty, not as it
    // was.
    EXPECT_TRUE(builds.empty()) << "the map is cleared before the request";
  }
}

TEST(UpdateServerRequest, GetRecoveryInfoFormatsTheFingerprintAndParsesBases) {
  const uint32_t words[4] = {1, 2, 3, 4};
  uint32_t serial = 7, build = 7;
  {
    FixedServer s("ok\n40f5849a\n0x4D2\n");
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(words, &serial, &build, s.url().c_str()));
    // Each fingerprint word is written as eight hex digits, and the words are joined by "%20", an
    // encoded space.
    EXPECT_EQ(s.target(), "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
    // The serial is read as hex (lowercase accepted), while the build takes its base from its
    // prefix, so "0x4D2" gives 1234.
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(build, 1234u);
  }
  {
    FixedServer s("ok\n1A2B\n010\n");
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(words, &serial, &build, s.url().c_str()));
    EXPECT_EQ(serial, 0x1A2Bu);
    EXPECT_EQ(build, 8u) << "a leading 0 means octal";
  }
  serial = build = 7;
  {
    // Values past 32 bits leave the outputs untouched, yet the call still returns true.
    FixedServer s("ok\n1FFFFFFFF\n4294967296\n");
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(words, &serial, &build, s.url().c_str()));
    EXPECT_EQ(serial, 7u) << "a serial number beyond 32 bits is refused, not saturated";
    EXPECT_EQ(build, 7u) << "a build beyond 32 bits is refused";
  }
  {
    // An ok reply with no lines also returns true and changes nothing.
    FixedServer s("ok\n");
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(words, &serial, &build, s.url().c_str()));
    EXPECT_EQ(serial, 7u);
    EXPECT_EQ(build, 7u);
  }
}

TEST(UpdateServerRequest, GetDeviceJWTNeedsThreePartsOfTwoOrMoreCharacters) {
  struct Case {
    const char* body;
    bool ok;
    const char* token;
  };
  // A token needs at least three '.'-separated parts, each of two or more characters; extra parts
  // are allowed, and a one-character part anywhere fails.
  const Case cases[] = {
      {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
      {"ok\r\nhead.pay.sig\r\n", true, "head.pay.sig"},
      {"ok\nhead.pay.sig.more\n", true, "head.pay.sig.more"},
      {"ok\na.bb.cc\n", false, ""},
      {"ok\naa.b.cc\n", false, ""},
      {"ok\naa.bb.c\n", false, ""},
      {"ok\naabbcc\n", false, ""},
      {"ok\naa.bbcc\n", false, ""},
      {"ok\nab\n", false, ""},
      {"ok\n", false, ""},
      {"error\naa.bb.cc\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string token = "";
    FixedServer s(c.body);
    EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(0x1A2B, token, s.url().c_str()), c.ok) << c.body;
    EXPECT_EQ(token, c.token) << c.body;
    // The target is checked for every case, failing ones included.
    EXPECT_EQ(s.target(), "/cgi/u?json=false&op=ent_jwt&sn=00001A2B&");
  }
}

TEST(UpdateServerRequest, SplitReplySkipsEmptyLinesAndOneTrailingCarriageReturn) {
  using V = std::vector<std::string>;
  EXPECT_EQ(UpdateServerRequest::SplitReply(""), V{});
  EXPECT_EQ(UpdateServerRequest::SplitReply("\n\n\r\n"), V{});
  EXPECT_EQ(UpdateServerRequest::SplitReply("ok"), V{"ok"});
  // Blank lines vanish and one trailing '\r' is dropped per line, but an inner '\r' stays; a final
  // line without a newline is kept.
  EXPECT_EQ(UpdateServerRequest::SplitReply("ok\r\n\nA\rB\r\nlast"), (V{"ok", "A\rB", "last"}));
  EXPECT_FALSE(UpdateServerRequest::ReplyIsOk(V{}));
  EXPECT_FALSE(UpdateServerRequest::ReplyIsOk(V{"o"}));
  // The check is case-sensitive, and a first line shorter than two characters fails.
  EXPECT_FALSE(UpdateServerRequest::ReplyIsOk(V{"OK"}));
}

}  // namespace
