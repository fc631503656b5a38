// The gRPC side of the bridge: one Echo call per forwarded request.
#ifndef OSTREL_CLIENT_CLIENT_H_
#define OSTREL_CLIENT_CLIENT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>
#include <tl/expected.hpp>

#include "body.h"

namespace grpc {
class Channel;
}

namespace ostrel::client {

// Keeps the RPC library's process-wide machinery running between calls for
// as long as it lives. gRPC runs its event engine (a thread pool and a
// timer thread), and the threads that run the callbacks of calls, only
// while some channel holds them, and every Request makes and drops a
// channel of its own: without a lasting holder, each request would start
// those threads and join them again. The holder is a channel to `addr`
// that never connects: the one call it is given is cancelled before it
// starts, which is enough to hold the callbacks' threads. Made before the
// first call and kept until the last is done: it also settles a one-time
// piece of the library's start that could otherwise fail a first
// connection.
class Runtime {
 public:
  explicit Runtime(const std::string& addr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  std::shared_ptr<grpc::Channel> idle_;
};

// The first reply as JSON, or why there is none.
using Outcome = tl::expected<std::string, std::string>;

// Starts one call of the server-streaming method "/route.Route/Echo" on the
// gRPC server at `addr` (the RPC library's target syntax) and hands `done`
// the first reply as proto3 JSON on one line with all three fields
// present, once; further replies are not waited for. Returns at once: the
// call runs in the library, holding no thread while it waits, and `done`
// runs on one of the library's threads (or on the caller's, before Request
// returns, when the call cannot start). Each call opens its own plaintext
// connection, shared with nothing, closed once the call is over. No
// deadline, and nothing ends the call but the server, a reply, or a broken
// connection. The body is sent as it is, without a copy, and freed once the
// library is done with it. `sent` runs once, before `done` or on the same
// thread just before it, when the request is out or will never be: the
// call's costly part is over.
//
// On failure `done` gets one line of text:
//   "connect failed: ..."        the library rejected the target at once
//   "read response failed: EOF"  the server ended the call without a reply
//   "read response failed: rpc error: code = <Name> desc = <message>"
//                                every other failure, among them a url or
//                                body that is not valid UTF-8 (code
//                                Internal; nothing is sent) and a reply that
//                                cannot be parsed or exceeds 4 MiB
// Logs "resp : <json>" on success.
void Request(const std::string& addr, std::string_view url, Body body, std::function<void()> sent,
             std::function<void(Outcome)> done);

// The channel each call gets: plaintext, to `addr`, with a connection
// shared with no other channel, opened for it and gone with it. Exposed
// for the benchmark's direct client, which makes its calls alike.
std::shared_ptr<grpc::Channel> OpenChannel(const std::string& addr);

// The RestRequest of `url` and `body` as it goes on the wire, the body's
// bytes shared with it rather than copied; they are freed with the last
// slice that holds them. Exposed for tests.
grpc::ByteBuffer RequestMessage(std::string_view url, Body body);

}  // namespace ostrel::client

#endif  // OSTREL_CLIENT_CLIENT_H_
