// Forwarding through the real program to a real Echo server: what the HTTP
// client gets and what the log says, for every outcome and failure.

#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace ostrel::testing {
namespace {

// Every forwarded request's answer, a failure's too, carries the same
// cross-origin headers.
const std::vector<std::string> kForwardedHeaders = {"Access-Control-Allow-Credentials",
                                                    "Access-Control-Allow-Headers",
                                                    "Access-Control-Allow-Methods",
                                                    "Access-Control-Allow-Origin",
                                                    "Access-Control-Request-Method",
                                                    "Date",
                                                    "Content-Length",
                                                    "Content-Type"};

// Every forwarded answer, success or failure, must carry these five cross-origin values exactly as
// written, whatever Origin or method the request sent.
void ExpectCorsHeaders(const HttpReply& reply) {
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.Header("Access-Control-Request-Method"), "GET,POST,OPTIONS");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"),
            "Content-Type,Access-Token,x-requestd-with,Authorization,X-Requested-With");
}

// The status line is compared byte for byte, and the header names are compared in their order,
// against kForwardedHeaders. Content-Length must equal the JSON's byte count, so a success body
// has no trailing newline.
void ExpectSuccess(const HttpReply& reply, const std::string& json) {
  EXPECT_EQ(reply.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(reply.HeaderNames(), kForwardedHeaders);
  ExpectCorsHeaders(reply);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(json.size()));
  EXPECT_EQ(reply.body, json);
}

// A failed call still answers with status 200 and the same header set. Its body is the error text
// plus one newline, which is how a failure is told apart from a JSON success.
void ExpectFailure(const HttpReply& reply, const std::string& text) {
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.HeaderNames(), kForwardedHeaders);
  ExpectCorsHeaders(reply);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, text + "\n");
}

// Content-Length counts bytes, not characters, so bodies with multi-byte or invalid UTF-8 are
// framed exactly. For example, Post("/e", "ab") ends in "Content-Length: 2\r\n\r\nab".
std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: bridge\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Only the first reply of a call becomes the answer. For example, x/replies/2 yields "reply 1",
// and x/unknown-field answers as if the extra field were absent.
TEST_F(OstrelBridgeTest, ForwardsAndAnswersTheFirstReplyAsJson) {
  const struct {
    std::string target, body, json;
    // Aggregate cases that give three values leave this defaulted to a copy of json, which is
    // already built because it is declared earlier. Only cases whose JSON contains backslashes
    // need a fourth, differently escaped value.
    std::string logged = json;  // the log escapes the JSON's own backslashes
  } cases[] = {
      {"/api/items", "{\"a\":1}", R"({"code":200,"message":"api/items","body":"{\"a\":1}"})",
       R"({"code":200,"message":"api/items","body":"{\\"a\\":1}"})"},
      {"/x/defaults", "", R"({"code":0,"message":"","body":""})"},
      {"/x/code/404", "", R"({"code":404,"message":"x/code/404","body":""})"},
      {"/x/code/-5", "", R"({"code":-5,"message":"x/code/-5","body":""})"},
      {"/x/replies/2", "", R"({"code":200,"message":"reply 1","body":""})"},
      {"/x/unknown-field", "", R"({"code":200,"message":"x/unknown-field","body":""})"},
      // JSON escapes; non-ASCII text stays as it is.
      {"/e", "q\"b\\n\n\t\x01 caf\xc3\xa9 /",
       R"({"code":200,"message":"e","body":"q\"b\\n\n\t\u0001 caf)"
       "\xc3\xa9"
       R"( /"})",
       R"({"code":200,"message":"e","body":"q\\"b\\\\n\\n\\t\\u0001 caf)"
       "\xc3\xa9"
       R"( /"})"},
  };
  // Each forwarded call appends two log lines: "url: " with the target less its leading slash plus
  // a comma, then "resp : " with the JSON. The loop therefore checks the last two lines after each
  // send.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ExpectSuccess(Send(Post(c.target, c.body)), c.json);
    const std::vector<std::string> log = RequestLog();
    // This guards the log.size() - 2 index, which would wrap around on a log with fewer than two
    // lines.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "url: " + c.target.substr(1) + ",");
    EXPECT_EQ(log.back(), "resp : " + c.logged);
  }
}

// The status numbers map to gRPC code names, so 5, 14 and 16 print as NotFound, Unavailable and
// Unauthenticated. x/none ends OK without a reply, which reads as EOF. bad-utf8 fails when the
// bridge decodes the reply. On failure the log's second line is the bare text, with no "resp : "
// prefix.
TEST_F(OstrelBridgeTest, AnswersEachFailedCallWithItsTextAndTheCorsHeaders) {
  const struct {
    std::string target, body, text;
  } cases[] = {
      {"/x/none", "", "read response failed: EOF"},
      {"/x/error/5", "no such thing",
       "read response failed: rpc error: code = NotFound desc = no such thing"},
      {"/x/error/14", "down", "read response failed: rpc error: code = Unavailable desc = down"},
      {"/x/error/16", "who", "read response failed: rpc error: code = Unauthenticated desc = who"},
      {"/x/bad-utf8", "",
       "read response failed: rpc error: code = Internal desc = grpc: failed to unmarshal the received "
       "message: "
       "string field contains invalid UTF-8"},
  };
  // The answer body is the text plus a newline, while the matching log line holds the text alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ExpectFailure(Send(Post(c.target, c.body)), c.text);
    const std::vector<std::string> log = RequestLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "url: " + c.target.substr(1) + ",");
    EXPECT_EQ(log.back(), c.text);
  }
}

// Status 2 maps to Unknown, and the echo server puts the request body into the error description.
// That carries the forged newline and fake log prefix into both the answer and the log.
TEST_F(OstrelBridgeTest, TextFromOutsideCannotStartALogLine) {
  // The error text is the body the server was sent.
  const std::string forged = "bad\n2026/01/01 00:00:00 main.cc:47: gRPC server addr: elsewhere\r\\n";
  const HttpReply failed = Send(Post("/x/error/2", forged));
  // The HTTP answer returns the text unchanged, real newline included; only the log escapes it.
  EXPECT_EQ(failed.body, "read response failed: rpc error: code = Unknown desc = " + forged + "\n");
  // C1 controls and the line separator U+2028 in the target.
  Send(
      "GET /a\xc2\x85"
      "b\xe2\x80\xa8"
      "c HTTP/1.1\r\nHost: h\r\n\r\n");
  // Exactly four lines mean the forged newline and the C1 and U+2028 characters split no line. A
  // real newline becomes \n, while the literal backslash-n the client sent becomes \\n, so the two
  // stay distinguishable.
  EXPECT_EQ(
      RequestLog(),
      (std::vector<std::string>{
          "url: x/error/2,",
          // A literal backslash cannot pass for an escape.
          R"(read response failed: rpc error: code = Unknown desc = bad\n2026/01/01 00:00:00 main.cc:47: gRPC server addr: elsewhere\r\\n)",
          // The url's controls are escaped; the JSON's own escapes are kept
          // apart from them by their escaped backslash.
          R"(url: a\u0085b\u2028c,)",
          R"(resp : {"code":200,"message":"a\\u0085b\\u2028c","body":""})",
      }));
}

// 4194304 is 4 × 1024 × 1024, the bridge's receive limit. Only the start and end of the message
// are compared, so the size text in the middle goes unchecked.
TEST_F(OstrelBridgeTest, AReplyOverFourMebibytesIsRefused) {
  const HttpReply reply = Send(Post("/x/big", ""));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.HeaderNames(), kForwardedHeaders);
  EXPECT_TRUE(reply.body.starts_with("read response failed: rpc error: code = ResourceExhausted desc = "))
      << reply.body;
  EXPECT_TRUE(reply.body.ends_with(" vs. 4194304)\n")) << reply.body;
}

// The three inputs are a truncated two-byte sequence in the url, a stray 0xFF byte in the body,
// and the encoded surrogate U+D800. All are refused while the bridge encodes the request, so the
// echo server records nothing.
TEST_F(OstrelBridgeTest, TextThatIsNotUtf8NeverReachesTheServer) {
  const std::string text =
      "read response failed: rpc error: code = Internal desc = grpc: error while marshaling: string field "
      "contains invalid UTF-8";
  ExpectFailure(Send(Post("/caf\xc3", "")), text);
  // The literal is split because "\xffb" would be read as one hex escape swallowing the b.
  ExpectFailure(Send(Post("/ok",
                          "a\xff"
                          "b")),
                text);
  ExpectFailure(Send(Post("/ok", "\xed\xa0\x80")), text);  // a surrogate
  // The received list stays empty, which shows that refusal happens before any byte is sent.
  EXPECT_TRUE(echo_.received().empty());
  EXPECT_EQ(RequestLog().back(), text);
}

// The text comes from the gRPC library's connection error, so only its prefix and trailing newline
// are fixed. The body must equal the second log line plus a newline.
TEST_F(OstrelBridgeTest, NobodyListeningGivesTheUnavailableText) {
  std::string nobody;
  {
    // The server is destroyed at the closing brace, so the bridge is then pointed at an address
    // where this server no longer runs.
    EchoServer gone;
    nobody = gone.address();
  }
  StartBridge(nobody);
  const HttpReply reply = Send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.HeaderNames(), kForwardedHeaders);
  ExpectCorsHeaders(reply);
  EXPECT_TRUE(reply.body.starts_with("read response failed: rpc error: code = Unavailable desc = "))
      << reply.body;
  EXPECT_TRUE(reply.body.ends_with("\n"));
  const std::vector<std::string> log = RequestLog();
  // Exactly two lines are logged: the url and the error text, with no resp line.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "url: where,");
  EXPECT_EQ(log[1] + "\n", reply.body);
}

// The library refuses this target while connecting, before any call. So the prefix is "connect
// failed:" rather than "read response failed:", and the same text is logged.
TEST_F(OstrelBridgeTest, ATargetTheLibraryRejectsGivesTheConnectText) {
  StartBridge("unix://host/socket");
  const HttpReply reply = Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  ExpectFailure(reply, "connect failed: the target uri is not valid: unix://host/socket");
  EXPECT_EQ(RequestLog().back(), "connect failed: the target uri is not valid: unix://host/socket");
}

// The forwarded url is the raw request-target with its first byte dropped and nothing decoded or
// checked. Percent escapes, even invalid %zz, stay as sent. The absolute form loses only its 'h',
// and any method word is accepted, HTTP/1.0 without Host included.
TEST_F(OstrelBridgeTest, ForwardsTheTargetAsSentLessItsFirstByte) {
  const struct {
    std::string request, url;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"GET /api/items?x=1%202 HTTP/1.1\r\nHost: h\r\n\r\n", "api/items?x=1%202"},
      {"GET /a%2Fb?q=%zz&r=%C3%A9 HTTP/1.1\r\nHost: h\r\n\r\n", "a%2Fb?q=%zz&r=%C3%A9"},
      {"GET /trailing/ HTTP/1.1\r\nHost: h\r\n\r\n", "trailing/"},
      {"GET http://example.com:8080/a/b?q=1 HTTP/1.1\r\nHost: ignored\r\n\r\n",
       "ttp://example.com:8080/a/b?q=1"},
      {"FOO /any-method HTTP/1.1\r\nHost: h\r\n\r\n", "any-method"},
      {"get /lower-case HTTP/1.1\r\nHost: h\r\n\r\n", "lower-case"},
      {"GET /old HTTP/1.0\r\n\r\n", "old"},
      {"CONNECT /tunnel//x HTTP/1.1\r\n\r\n", "tunnel//x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const HttpReply reply = Send(c.request);
    EXPECT_EQ(reply.status, 200);
    ASSERT_FALSE(echo_.received().empty());
    EXPECT_EQ(echo_.received().back().url, c.url);
    EXPECT_EQ(echo_.received().back().body, "");
  }
  // One forwarded call per case: none was dropped or sent twice.
  EXPECT_EQ(echo_.received().size(), std::size(cases));
}

// OPTIONS is not answered locally: it is forwarded like any request and gets the echo's JSON with
// an empty body.
TEST_F(OstrelBridgeTest, APreflightIsForwardedLikeAnyRequest) {
  const HttpReply reply = Send(
      "OPTIONS /api HTTP/1.1\r\nHost: h\r\nOrigin: http://front.example\r\n"
      "Access-Control-Request-Method: POST\r\n\r\n");
  ExpectSuccess(reply, R"({"code":200,"message":"api","body":""})");
  ASSERT_EQ(echo_.received().size(), 1u);
  EXPECT_EQ(echo_.received()[0].body, "");
}

// 3 << 20 is 3145728 bytes, or 3 MiB. The chunked request spells the encoding with a capital C and
// sends chunks of 5 and 6 bytes that join to "hello world". Calls arrive in sending order.
TEST_F(OstrelBridgeTest, BodiesArriveWholeHoweverTheyAreFramed) {
  // Larger than the HTTP library's own default limit.
  const std::string big(3 << 20, 'z');
  EXPECT_EQ(Send(Post("/big", big)).status, 200);
  Send(
      "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6\r\n "
      "world\r\n0\r\n\r\n");
  Send("POST /empty HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  const auto received = echo_.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].body, big);
  EXPECT_EQ(received[1].body, "hello world");
  EXPECT_EQ(received[2].body, "");
}

// A raw connection is needed so that the interim 100 answer can be read on its own before the body
// is sent.
TEST_F(OstrelBridgeTest, AClientWaitingToSendItsBodyIsToldToGoOn) {
  RawConnection connection("127.0.0.1", port_);
  connection.Send("POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const auto go_on = connection.ReadReply();
  ASSERT_TRUE(go_on.has_value());
  // The interim answer has no header fields, so its head is the status line alone.
  EXPECT_EQ(go_on->head, "HTTP/1.1 100 Continue\r\n");
  connection.Send("body");
  const auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  ExpectSuccess(*reply, R"({"code":200,"message":"wait","body":"body"})");
}

// "zz" is not a hex chunk size, and the second request promises 10 bytes but sends 3 before
// half-closing. Both are answered with the read error as text, and each logs only its url and that
// error.
TEST_F(OstrelBridgeTest, ABodyThatCannotBeReadIsNotForwarded) {
  {
    RawConnection connection("127.0.0.1", port_);
    connection.Send("POST /broken HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
    const auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    // Only the malformed-chunk answer adds Connection: close after the usual headers.
    std::vector<std::string> closing = kForwardedHeaders;
    closing.push_back("Connection");
    EXPECT_EQ(reply->HeaderNames(), closing);
    EXPECT_EQ(reply->body, "malformed chunked encoding\n");
    // What follows on the connection cannot be trusted any more.
    EXPECT_EQ(reply->Header("Connection"), "close");
    // PeerClosed is true only when the bridge itself ends the connection within the wait.
    EXPECT_TRUE(connection.PeerClosed());
  }
  {
    RawConnection connection("127.0.0.1", port_);
    connection.Send("POST /cut HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    connection.ShutdownWrite();  // breaks off, still listening
    const auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "unexpected EOF\n");
  }
  // Neither body was forwarded.
  EXPECT_TRUE(echo_.received().empty());
  EXPECT_EQ(RequestLog(), (std::vector<std::string>{"url: broken,", "malformed chunked encoding", "url: cut,",
                                                    "unexpected EOF"}));
}

// A path that is not in clean form gets 301 to the cleaned path with the query kept. Dot segments
// are resolved (%2e%2e counts as ..), and the scheme and host of the absolute form are dropped. In
// the query, non-ASCII bytes are percent-encoded while quote and < stay. POST gets no body or
// Content-Type; GET and HEAD get an HTML body.
TEST_F(OstrelBridgeTest, PathsNotInCleanFormAreRedirectedWithTheirQuery) {
  const struct {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/a//b?x=1", "/a/b?x=1"},
      {"GET", "/a/./b/", "/a/b/"},
      {"GET", "/a/../b", "/b"},
      {"GET", "/..", "/"},
      {"GET", "/a/%2e%2e/c", "/c"},
      {"GET", "/x//caf%C3%A9%20d?q=\"<\xc3\xa9", "/x/caf%C3%A9%20d?q=\"<%C3%A9"},
      {"GET", "http://h:1/a//b?x", "/a/b?x"},
      {"GET", "http://h", "/"},
      {"GET", "//debug/requests", "/debug/requests"},
      {"POST", "/p//q", "/p/q"},
      {"HEAD", "/h//i", "/h/i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A fresh connection per case keeps a HEAD answer's missing body from confusing the next read.
    RawConnection connection("127.0.0.1", port_);
    connection.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    // A HEAD answer carries Content-Length but no body, so reading must stop after the head.
    const auto reply = connection.ReadReply(c.method == "HEAD");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->head.substr(0, 32), "HTTP/1.1 301 Moved Permanently\r\n");
    EXPECT_EQ(reply->Header("Location"), c.location);
    if (c.method == "POST") {
      EXPECT_EQ(reply->Header("Content-Type"), std::nullopt);
      EXPECT_EQ(reply->body, "");
    } else {
      EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");
    }
  }
  // In the HTML body, & becomes &amp; and the quotes become &#34; inside the href.
  const HttpReply get = Send("GET /a//b?x=1&y=\"2\" HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(get.body, "<a href=\"/a/b?x=1&amp;y=&#34;2&#34;\">Moved Permanently</a>.\n\n");
  EXPECT_TRUE(echo_.received().empty());
  // Redirected requests are neither forwarded nor logged.
  EXPECT_TRUE(RequestLog().empty());
}

TEST_F(OstrelBridgeTest, DiagnosticPagesAreForLoopbackPeersOnlyAndNeverForwarded) {
  Send(Post("/recorded", ""));
  Send(Post("/x/none", ""));
  // Each const char* is copied into a std::string here, so path + "..." concatenation works below.
  for (const std::string path : {"/debug/requests", "/debug/events?x=1"}) {
    SCOPED_TRACE(path);
    const HttpReply local = Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(local.Header("Access-Control-Allow-Origin"), std::nullopt);

    RawConnection v6("::1", port_);
    v6.Send("POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(v6.ReadReply()->status, 200);

    // Another address of the loopback network is not a loopback peer here,
    // whatever the request claims.
    RawConnection other("127.0.0.1", port_, "127.0.0.2");
    other.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n");
    const auto refused = other.ReadReply();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->head.substr(0, 27), "HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_EQ(refused->HeaderNames(),
              (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Date", "Content-Length"}));
    EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(refused->body, "not allowed\n");
  }
  const HttpReply requests = Send("GET /debug/requests HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(requests.body.find("recorded"), std::string::npos);
  EXPECT_NE(requests.body.find("read response failed: EOF"), std::string::npos);
  const HttpReply events = Send("GET /debug/events HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(events.body.find("serving HTTP on port " + std::to_string(port_)), std::string::npos);
  EXPECT_NE(events.body.find("x/none"), std::string::npos);
  // Only the two POSTs reached the echo server; none of the page requests did.
  EXPECT_EQ(echo_.received().size(), 2u);
}

// 75 of the 150 requests have a url of 4000 'u' followed by <script>. Both pages must stay under
// 100 KiB, and the tag must never appear raw, whether it is escaped or cut off.
TEST_F(OstrelBridgeTest, DiagnosticPagesStayBounded) {
  const std::string long_url = "/" + std::string(4000, 'u') + "<script>";
  // Odd i sends x/none and even i the long url, giving 75 of each.
  for (int i = 0; i < 150; ++i) Send(Post(i % 2 ? "/x/none" : long_url, ""));
  const HttpReply requests = Send("GET /debug/requests HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_LT(requests.body.size(), 100u * 1024);
  EXPECT_EQ(requests.body.find("<script>"), std::string::npos);
  const HttpReply events = Send("GET /debug/events HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_LT(events.body.size(), 100u * 1024);
}

}  // namespace
}  // namespace ostrel::testing
