// The gRPC side of the bridge: one Echo call per forwarded request.
#ifndef OSTREL_CLIENT_CLIENT_H_
#define OSTREL_CLIENT_CLIENT_H_

#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace grpc {
class Channel;
}

namespace ostrel::client {

// Keeps the RPC library's process-wide machinery running between calls for
// as long as it lives. gRPC runs its event engine (a thread pool and a
// timer thread) only while some channel holds it, and every Request makes
// and drops a channel of its own: without a lasting holder, each request
// would start the engine's threads and join them again. The holder is a
// channel to `addr` that never carries a call, so it never resolves or
// connects. Made before the first call: it also settles a one-time piece of
// the library's start that could otherwise fail a first connection.
class Runtime {
 public:
  explicit Runtime(const std::string& addr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  std::shared_ptr<grpc::Channel> idle_;
};

// Makes one call of the server-streaming method "/route.Route/Echo" on the
// gRPC server at `addr` (the RPC library's target syntax) and returns the
// first reply as proto3 JSON on one line with all three fields present;
// further replies are not waited for. Each call opens its own plaintext
// connection, shared with nothing, and closes it before returning on every
// path. No deadline: it returns when the first reply arrives, the server
// ends the call, or the connection breaks.
//
// On failure returns one line of text:
//   "connect failed: ..."        the library rejected the target at once
//   "read response failed: EOF"  the server ended the call without a reply
//   "read response failed: rpc error: code = <Name> desc = <message>"
//                                every other failure, among them a url or
//                                body that is not valid UTF-8 (code
//                                Internal; nothing is sent) and a reply that
//                                cannot be parsed or exceeds 4 MiB
// Logs "resp : <json>" on success.
tl::expected<std::string, std::string> Request(const std::string& addr, const std::string& url,
                                               std::string body);

}  // namespace ostrel::client

#endif  // OSTREL_CLIENT_CLIENT_H_
