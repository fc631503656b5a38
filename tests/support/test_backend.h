// A scripted backend for tests and the demo: a real gRPC server of the
// backend protocol on a loopback port, with mutual TLS.
//
// Each method answers from its current script (a reply, an error status, a
// delay, or never answering until the backend stops) and every request it
// receives is recorded for assertions. Thread-safe.
#ifndef QUORVEL_TESTS_SUPPORT_TEST_BACKEND_H_
#define QUORVEL_TESTS_SUPPORT_TEST_BACKEND_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/quorvel-sdk.grpc.pb.h"
#include "test_pki.h"

namespace quorvel::testing {

namespace sdk = quorvel::rpc::sdk;

// How a method answers a call.
template <typename Reply>
struct Answer {
  Reply reply;                             // sent when `status` is OK
  grpc::Status status = grpc::Status::OK;  // non-OK: the call fails with it
  std::chrono::milliseconds delay{0};      // wait before answering
  bool hang = false;                       // never answer while the backend runs

  static Answer replying(Reply reply, std::chrono::milliseconds delay = {}) {
    return {std::move(reply), grpc::Status::OK, delay, false};
  }
  static Answer failing(grpc::Status status) { return {Reply(), std::move(status), {}, false}; }
  static Answer hanging() { return {Reply(), grpc::Status::OK, {}, true}; }
};

// What the backend has received, in arrival order.
struct ReceivedRequests {
  int serviceDescCalls = 0;
  std::vector<sdk::AuthRequest> auth;
  std::vector<sdk::ConfigRequest> config;
  std::vector<sdk::SDKGoodBye> goodbye;
};

// Defaults that make a login succeed.
sdk::ServiceDesc defaultServiceDesc();
sdk::AuthResult defaultAuthResult();
sdk::ConfigResponse defaultConfigResponse();

class TestBackend {
 public:
  // Serves on `address` ("127.0.0.1:0" picks a free port). The server shows
  // pki.server and admits only clients with a certificate from pki.ca.
  explicit TestBackend(TestPki pki = TestPki::generate(), const std::string& address = "127.0.0.1:0");
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;
  // Releases hanging and delayed calls, then stops serving.
  ~TestBackend();

  int port() const { return port_; }
  std::string address() const;
  const TestPki& pki() const { return pki_; }

  void answerGetServiceDesc(Answer<sdk::ServiceDesc> answer);
  void answerSDKAuth(Answer<sdk::AuthResult> answer);
  void answerRequireConfig(Answer<sdk::ConfigResponse> answer);
  void answerSayGoodbye(Answer<sdk::SDKGoodBye> answer);

  ReceivedRequests received() const;

 private:
  class Service;

  TestPki pki_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string host_;
};

// Starts `service` with the mutual-TLS server side of `pki` on `address`;
// stores the bound port in `*port`. Returns null when it cannot listen.
std::unique_ptr<grpc::Server> startTlsServer(grpc::Service* service, const TestPki& pki,
                                             const std::string& address, int* port);

// A client channel to `address` that trusts pki.ca, checks pki.serverName
// and, with `withClientCert`, presents pki.client.
std::shared_ptr<grpc::Channel> makeTlsChannel(const std::string& address, const TestPki& pki,
                                              bool withClientCert = true);

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_TEST_BACKEND_H_
