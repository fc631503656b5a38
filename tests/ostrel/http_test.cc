// The HTTP side of the real program: requests it refuses and how, and the
// framing of what it answers.

#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace ostrel::testing {
namespace {

// Builds the exact bytes of a refusal: status line, plain-text type, `Connection: close`, then the
// body with no Content-Length. Tests compare it against `ReadAll`, so the bridge must end such a
// reply by closing the connection.
std::string Refusal(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         body;
}

const std::string kTooLarge =
    Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");

// Header fields "X-Field-N: vvv...", one per 1 KiB line, `size` bytes in all.
std::string ManyFields(std::size_t size) {
  // Each line is padded so that it is 1024 bytes with its CRLF. For n = 0, "X-Field-0: " is 11
  // bytes, so 1011 'v's and 2 for CRLF make 1024.
  std::string fields;
  for (int n = 0; fields.size() < size; ++n) {
    std::string line = "X-Field-" + std::to_string(n) + ": ";
    line += std::string(1022 - line.size(), 'v') + "\r\n";
    fields += line;
  }
  // The loop overshoots `size`, and this trims back to whole lines. A size of 3000 builds 3072
  // bytes and returns 2048. The sizes used here, 63 KiB and 65 KiB, come out exact.
  return fields.substr(0, size - size % 1024);
}

// Each case gets its own connection because every refusal closes it. The request is sent whole,
// and the expected reply is everything read until the close.
TEST_F(OstrelBridgeTest, RefusesMalformedRequestsAndCloses) {
  const std::string bad = Refusal("400 Bad Request", "400 Bad Request");
  const auto detailed = [](const std::string& why) {
    return Refusal("400 Bad Request: " + why, "400 Bad Request: " + why);
  };
  const struct {
    std::string request, reply;
  } cases[] = {
      {"GET  HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET abc HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\n\r\n", detailed("missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", detailed("too many Host headers")},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", detailed("malformed Host header")},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       Refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2 << 20, 'x') + "\r\n\r\n", kTooLarge},
      // One field the size of the whole limit, and many small ones that add
      // up to more than it.
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(64 << 10, 'x') + "\r\n\r\n", kTooLarge},
      {"GET / HTTP/1.1\r\nHost: h\r\n" + ManyFields(65 << 10) + "\r\n", kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    RawConnection connection("127.0.0.1", port_);
    connection.Send(c.request);
    EXPECT_EQ(connection.ReadAll(), c.reply);
  }
  // No refused request may reach the Echo server.
  EXPECT_TRUE(echo_.received().empty());
}

TEST_F(OstrelBridgeTest, AHeadOfUpTo64KibIsServed) {
  const std::string start = "GET /within HTTP/1.1\r\nHost: h\r\n";
  // The start line and the Host line together take 31 bytes, and the fields add 63 KiB.
  std::string head = start + ManyFields((64 << 10) - 1024);
  // The 12 bytes are "X-Last: " and the closing CRLF CRLF, so the head lands at exactly 65536
  // bytes, the largest accepted.
  head += "X-Last: " + std::string((64 << 10) - head.size() - 12, 'v') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 64u << 10);
  EXPECT_EQ(Send(head).body, R"({"code":200,"message":"within","body":""})");
  // Inserting anything after the Host line pushes the head past the limit. That holds for a 6-byte
  // field as much as for one whose name alone is 10 KiB.
  for (const std::string& field : {std::string("X: 1\r\n"), "X-" + std::string(10 << 10, 'x') + ": 1\r\n"}) {
    RawConnection over("127.0.0.1", port_);
    over.Send(std::string(head).insert(start.size(), field));
    EXPECT_EQ(over.ReadAll(), kTooLarge);
  }
  RawConnection long_line("127.0.0.1", port_);
  // A request line longer than the whole limit is refused the same way before any field is read.
  long_line.Send("GET /" + std::string(64 << 10, 'l') + " HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(long_line.ReadAll(), kTooLarge);
}

TEST_F(OstrelBridgeTest, AnswersTheAsteriskTargetItself) {
  RawConnection options("127.0.0.1", port_);
  // The bridge answers OPTIONS * itself with an empty 200 and keeps the connection.
  options.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto allowed = options.ReadReply();
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->Header("Content-Length"), "0");

  RawConnection get("127.0.0.1", port_);
  // Any other method with the asterisk target gets a 400 and a close. Neither request is
  // forwarded.
  get.Send("GET * HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto refused = get.ReadReply();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_TRUE(get.PeerClosed());
  EXPECT_TRUE(echo_.received().empty());
}

TEST_F(OstrelBridgeTest, ATunnelToAnAuthorityFindsNoHandler) {
  // This CONNECT has no Host field and still gets a 404 rather than a 400.
  const HttpReply reply = Send("CONNECT h:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_TRUE(echo_.received().empty());
}

TEST_F(OstrelBridgeTest, AnswersHeadWithTheLengthButNoBody) {
  RawConnection connection("127.0.0.1", port_);
  // A HEAD and a GET are pipelined in one send. `head_request` keeps `ReadReply` from waiting for
  // the body that the Content-Length announces.
  connection.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /g HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto head = connection.ReadReply(/*head_request=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(std::string(R"({"code":200,"message":"h","body":""})").size()));
  // The next reply follows at once: nothing of the first body was sent.
  const auto get = connection.ReadReply();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, R"({"code":200,"message":"g","body":""})");
}

TEST_F(OstrelBridgeTest, KeepsOrClosesConnectionsAsTheClientAsks) {
  {
    RawConnection connection("127.0.0.1", port_);
    connection.Send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(connection.PeerClosed());
  }
  {
    RawConnection connection("127.0.0.1", port_);
    // With HTTP/1.0 the connection stays open only when the client asks.
    connection.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const auto first = connection.ReadReply();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->head.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(first->Header("Connection"), "keep-alive");
    // This request does not ask for keep-alive. The reply therefore carries no Connection field,
    // and the bridge closes after it.
    connection.Send("GET /c HTTP/1.0\r\n\r\n");
    const auto second = connection.ReadReply();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->Header("Connection"), std::nullopt);
    EXPECT_TRUE(connection.PeerClosed());
  }
}

TEST_F(OstrelBridgeTest, LabelsABinaryErrorTextAsSuch) {
  // `/x/error/2` makes the server fail the call with the body as its error text. The control byte
  // makes the bridge label that text as octet-stream rather than plain text.
  const HttpReply reply = Send("POST /x/error/2 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nbad\x01!");
  EXPECT_EQ(reply.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reply.body, "read response failed: rpc error: code = Unknown desc = bad\x01!\n");
}

TEST_F(OstrelBridgeTest, AnUnreadBodyOfARequestNotForwardedIsSkipped) {
  RawConnection connection("127.0.0.1", port_);
  const std::string body(1000, 'b');
  // `/a//b` is answered with a redirect and not forwarded. Its 1000 body bytes must still be read
  // and dropped, or they would be parsed as the head of the pipelined GET.
  connection.Send("POST /a//b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + body +
                  "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(connection.ReadReply()->status, 301);
  const auto after = connection.ReadReply();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, R"({"code":200,"message":"after","body":""})");
}

}  // namespace
}  // namespace ostrel::testing
