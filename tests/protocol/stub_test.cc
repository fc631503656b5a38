// The generated stub against the test backend over a real mutual-TLS channel.
#include <gtest/gtest.h>

#include <chrono>

#include "sdk/quorvel-sdk.grpc.pb.h"
#include "test_backend.h"

namespace sdk = quorvel::rpc::sdk;
using quorvel::testing::TestBackend;
using quorvel::testing::TestPki;

namespace {

// Each call gets a new ClientContext, since a gRPC context serves only one call; the deadline is
// an absolute wall-clock time.
std::unique_ptr<grpc::ClientContext> contextWithDeadline(std::chrono::milliseconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

// The backend is declared before the stub because members are built in declaration order, and the
// stub's initializer needs the backend's address and PKI.
class StubTest : public ::testing::Test {
 protected:
  TestBackend backend;
  std::unique_ptr<sdk::QuorvelSDKService::Stub> stub =
      sdk::QuorvelSDKService::NewStub(quorvel::testing::makeTlsChannel(backend.address(), backend.pki()));
};

TEST_F(StubTest, CallsAllFourMethods) {
  sdk::ServiceDesc desc;
  ASSERT_TRUE(
      stub->GetServiceDesc(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::ServiceHello(), &desc)
          .ok());
  EXPECT_EQ(desc.auth_type(), sdk::DEFAULT);

  sdk::AuthRequest auth;
  auth.set_identifier("alice");
  auth.mutable_totp_auth();
  sdk::AuthResult result;
  ASSERT_TRUE(stub->SDKAuth(contextWithDeadline(std::chrono::seconds(5)).get(), auth, &result).ok());
  EXPECT_EQ(result.auth_result_code(), 1300);
  EXPECT_EQ(result.user_desc().service_group(), "staff");

  sdk::ConfigRequest configRequest;
  configRequest.mutable_client_token()->set_trusted_token(result.trusted_token());
  sdk::ConfigResponse config;
  ASSERT_TRUE(
      stub->RequireConfig(contextWithDeadline(std::chrono::seconds(5)).get(), configRequest, &config).ok());
  EXPECT_EQ(config.config().server_size(), 1);

  sdk::SDKGoodBye bye;
  bye.mutable_client_token()->set_trusted_token("t");
  sdk::SDKGoodBye byeReply;
  ASSERT_TRUE(stub->SayGoodbye(contextWithDeadline(std::chrono::seconds(5)).get(), bye, &byeReply).ok());

  // A snapshot of what the backend decoded, which shows the calls both left the client and arrived
  // intact.
  quorvel::testing::ReceivedRequests received = backend.received();
  EXPECT_EQ(received.serviceDescCalls, 1);
  ASSERT_EQ(received.auth.size(), 1u);
  EXPECT_EQ(received.auth[0].identifier(), "alice");
  EXPECT_TRUE(received.auth[0].has_totp_auth());
  // extra_arg was never set, so it must not appear as present on the backend side.
  EXPECT_FALSE(received.auth[0].has_extra_arg());
  ASSERT_EQ(received.config.size(), 1u);
  EXPECT_EQ(received.config[0].client_token().trusted_token(), "trusted-token-1");
  ASSERT_EQ(received.goodbye.size(), 1u);
  EXPECT_EQ(received.goodbye[0].client_token().trusted_token(), "t");
}

// The backend fails with a code, a message and details, and all three must reach the client
// unchanged.
TEST_F(StubTest, ErrorStatusArrivesUnchanged) {
  backend.answerSDKAuth(quorvel::testing::Answer<sdk::AuthResult>::failing(
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away", "d")));
  sdk::AuthResult result;
  grpc::Status status =
      stub->SDKAuth(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::AuthRequest(), &result);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "go away");
  EXPECT_EQ(status.error_details(), "d");
}

TEST_F(StubTest, DeadlinePassesOnABackendThatNeverAnswers) {
  // The backend holds this call open and never answers, so only the 300 ms deadline can end it.
  backend.answerGetServiceDesc(quorvel::testing::Answer<sdk::ServiceDesc>::hanging());
  sdk::ServiceDesc desc;
  grpc::Status status = stub->GetServiceDesc(contextWithDeadline(std::chrono::milliseconds(300)).get(),
                                             sdk::ServiceHello(), &desc);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The call reached the backend: the client gave up waiting for the answer, not for a connection.
  EXPECT_EQ(backend.received().serviceDescCalls, 1);
}

// Without a client certificate the mutual-TLS handshake fails, which gRPC reports as UNAVAILABLE;
// zero recorded calls proves nothing got through.
TEST(StubTlsTest, ClientWithoutCertificateIsRejected) {
  TestBackend backend;
  auto stub = sdk::QuorvelSDKService::NewStub(
      quorvel::testing::makeTlsChannel(backend.address(), backend.pki(), /*withClientCert=*/false));
  sdk::ServiceDesc desc;
  grpc::Status status =
      stub->GetServiceDesc(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::ServiceHello(), &desc);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(backend.received().serviceDescCalls, 0);
}

TEST(StubTlsTest, ClientCertificateOfAnotherCaIsRejected) {
  TestBackend backend;
  TestPki stranger = TestPki::generate();
  // With the backend's CA swapped in, the client accepts the server, so the rejection can only
  // come from the client certificate.
  stranger.ca = backend.pki().ca;  // trusts the server, but presents a foreign client certificate
  auto stub = sdk::QuorvelSDKService::NewStub(quorvel::testing::makeTlsChannel(backend.address(), stranger));
  sdk::ServiceDesc desc;
  grpc::Status status =
      stub->GetServiceDesc(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::ServiceHello(), &desc);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(backend.received().serviceDescCalls, 0);
}

// A bare generated Service that overrides nothing answers every method with UNIMPLEMENTED and an
// empty message. Port 0 lets the system choose a free port, which startTlsServer writes back.
TEST(StubServiceBaseTest, MethodsNotOverriddenAreUnimplemented) {
  TestPki pki = TestPki::generate();
  sdk::QuorvelSDKService::Service bare;
  int port = 0;
  auto server = quorvel::testing::startTlsServer(&bare, pki, "127.0.0.1:0", &port);
  ASSERT_NE(server, nullptr);
  auto stub = sdk::QuorvelSDKService::NewStub(
      quorvel::testing::makeTlsChannel("127.0.0.1:" + std::to_string(port), pki));

  std::vector<grpc::Status> statuses;
  sdk::ServiceDesc desc;
  statuses.push_back(
      stub->GetServiceDesc(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::ServiceHello(), &desc));
  sdk::AuthResult auth;
  statuses.push_back(
      stub->SDKAuth(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::AuthRequest(), &auth));
  sdk::ConfigResponse config;
  statuses.push_back(
      stub->RequireConfig(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::ConfigRequest(), &config));
  sdk::SDKGoodBye bye;
  statuses.push_back(
      stub->SayGoodbye(contextWithDeadline(std::chrono::seconds(5)).get(), sdk::SDKGoodBye(), &bye));
  for (const grpc::Status& status : statuses) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  // The server is shut down before it is destroyed at the end of the test.
  server->Shutdown();
}

}  // namespace
