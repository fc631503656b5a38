// What a web page on another origin gets from the bridge, seen by a real
// browser: Debian's chromium, headless, loads a page from a server of this
// test whose script calls the bridge with fetch() as a front end does and
// writes what it got into the page, which chromium prints.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "cannot_run_here.h"

namespace ostrel::testing {
namespace {

// Serves one page at every path on 127.0.0.1, on a port of its own: an
// origin apart from the bridge's.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("page server did not start");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~PageServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends the pending accept
    thread_.join();
    ::close(listener_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
          std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  const std::string page_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// The calls a front end makes, each writing "<status> <text>" or the error
// it met into the element named after it; "done" comes last.
std::string FrontEnd(const std::string& bridge) {
  return R"(<!DOCTYPE html>
<html><body>
<script>
const bridge = ')" +
         bridge + R"(';
const calls = [
  ['get', '/api/items?x=1', {}],
  ['json-with-token', '/api/save', {method: 'POST', body: '{"a":1}',
      headers: {'Content-Type': 'application/json', 'Access-Token': 't0k3n'}}],
  ['requested-with', '/api/xrw', {headers: {'X-Requested-With': 'XMLHttpRequest'}}],
  ['failure', '/x/error/5', {method: 'POST', body: 'no such thing'}],
  ['options', '/api/opt', {method: 'OPTIONS'}],
  ['delete', '/api/del', {method: 'DELETE'}],
  ['credentials', '/api/cred', {credentials: 'include'}],
];
function show(id, text) {
  const p = document.createElement('p');
  p.id = id;
  p.textContent = text;
  document.body.append(p);
}
(async () => {
  for (const [id, path, options] of calls) {
    try {
      const reply = await fetch(bridge + path, options);
      show(id, reply.status + ' ' + await reply.text());
    } catch (e) {
      show(id, String(e));
    }
  }
  show('done', 'done');
})();
</script>
</body></html>
)";
}

// The text of the element `id` in the page chromium printed; empty when
// there is none.
std::string Element(const std::string& dom, const std::string& id) {
  const std::string open = "<p id=\"" + id + "\">";
  const auto begin = dom.find(open);
  if (begin == std::string::npos) return "";
  const auto end = dom.find("</p>", begin);
  return dom.substr(begin + open.size(), end - begin - open.size());
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

TEST_F(OstrelBridgeTest, APageOnAnotherOriginReadsEveryAnswerAndIsRefusedWhatIsNotAllowed) {
  if (!OnPath("chromium")) {
    QUORVEL_CANNOT_RUN_HERE("chromium is not installed (scripts/setup.sh installs it)");
  }
  const PageServer page(FrontEnd("http://127.0.0.1:" + std::to_string(port_)));
  const TempDir profile;
  // A fresh profile, and none of the browser's own traffic, which this
  // machine's closed network would refuse. The virtual time budget holds the
  // printing of the page until the script's calls are done.
  quorvel::testing::ChildProcess chromium(
      {.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile.path(), "--virtual-time-budget=30000", "--dump-dom",
                page.origin() + "/"},
       .mergeErrors = false});
  const auto status = chromium.wait(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value()) << "chromium did not finish within two minutes; it printed:\n"
                                  << chromium.errors();
  ASSERT_EQ(*status, 0) << chromium.errors();
  const std::string dom = chromium.output();
  ASSERT_EQ(Element(dom, "done"), "done") << "the page's calls did not all finish:\n" << dom;

  const struct {
    std::string id, seen;
  } expected[] = {
      {"get", R"(200 {"code":200,"message":"api/items?x=1","body":""})"},
      // Both preflighted: a header outside the simple ones, then a method.
      {"json-with-token", R"(200 {"code":200,"message":"api/save","body":"{\"a\":1}"})"},
      {"requested-with", R"(200 {"code":200,"message":"api/xrw","body":""})"},
      // A failure is readable too, so a front end can show why.
      {"failure", "200 read response failed: rpc error: code = NotFound desc = no such thing\n"},
      {"options", R"(200 {"code":200,"message":"api/opt","body":""})"},
      // Not in the method list.
      {"delete", "TypeError: Failed to fetch"},
      // Any origin is never good enough for a request with credentials.
      {"credentials", "TypeError: Failed to fetch"},
  };
  for (const auto& e : expected) EXPECT_EQ(Element(dom, e.id), e.seen) << e.id;

  // Each preflight was forwarded as a call of its own, with an empty body.
  std::vector<std::string> saves;
  for (const auto& r : echo_.received()) {
    if (r.url == "api/save") saves.push_back(r.body);
  }
  EXPECT_EQ(saves, (std::vector<std::string>{"", R"({"a":1})"}));
}

}  // namespace
}  // namespace ostrel::testing
