// The gRPC server of the bridge's tests and benchmark.
#ifndef OSTREL_TESTS_ECHO_SERVER_H_
#define OSTREL_TESTS_ECHO_SERVER_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace ostrel::testing {

// A real route.Route server on 127.0.0.1 (a free port) for the bridge to
// forward to, taking requests of any size; a call that waits holds no
// thread. By default it answers one reply {code 200, message: the url,
// body: the body}. A url starting with "x/" picks another behaviour:
//   x/code/<n>       one reply with code n (message and body as by default)
//   x/defaults       one reply with every field at its default
//   x/replies/<n>    n replies, message "reply 1" ... "reply n"
//   x/error/<code>   no reply; ends with status <code>, the body as message
//   x/none           no reply; ends with OK
//   x/big            one reply whose body is 4 MiB of "b" (over the limit)
//   x/bad-utf8       one reply whose body is "a\xFFb"
//   x/delay/<ms>     waits, then answers as by default
//   x/together/<n>   waits until n calls of this kind have arrived, then
//                    answers as by default; code 504 when they do not within
//                    30 seconds
//   x/unknown-field  the default reply plus a field the schema lacks (7)
//   x/hang           waits for the next ReleaseHanging (or the server's
//                    end), then answers as by default
//   x/release        ReleaseHanging, then answers as by default
class EchoServer {
 public:
  struct Received {
    std::string url;
    std::string body;
  };

  // `keep_received`: record every request for received(); a server that
  // runs for long, as the benchmark's, keeps none.
  explicit EchoServer(bool keep_received = true);
  ~EchoServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every request received so far, in order.
  std::vector<Received> received() const;

  // Waits until `count` x/hang calls wait at once; false when they do not
  // within 60 seconds.
  bool WaitForHanging(int count);
  // The x/hang calls waiting now.
  int Hanging() const;
  // Lets every x/hang call that waits now answer.
  void ReleaseHanging();

  // Blocks until the server is shut down (the standalone program's life).
  void Wait();

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_ECHO_SERVER_H_
