#include "test_backend.h"

#include <condition_variable>
#include <mutex>

namespace quorvel::testing {

sdk::ServiceDesc defaultServiceDesc() {
  sdk::ServiceDesc desc;
  desc.set_auth_type(sdk::DEFAULT);
  desc.set_totp_enabled(false);
  return desc;
}

sdk::AuthResult defaultAuthResult() {
  sdk::AuthResult result;
  result.set_auth_result_code(1300);
  result.set_auth_result_info("ok");
  result.set_trusted_token("trusted-token-1");
  sdk::UserDesc* user = result.mutable_user_desc();
  user->set_service_group("staff");
  user->set_account_expired_after_seconds(86400);
  user->set_password_expired_after_seconds(3600);
  return result;
}

sdk::ConfigResponse defaultConfigResponse() {
  sdk::ConfigResponse response;
  response.set_status_code(1300);
  sdk::Config* config = response.mutable_config();
  config->add_server("vpn1.quorvel.test 1194 udp");
  config->set_dev("tun");
  // Well-formed PEM that holds no real certificate or key: the engine
  // accepts it, and only a real tunnel would find it unusable.
  config->set_ca("-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----");
  config->set_cert("-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----");
  config->set_key("-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----");
  return response;
}

class TestBackend::Service final : public sdk::QuorvelSDKService::Service {
 public:
  Service() {
    serviceDesc_.reply = defaultServiceDesc();
    auth_.reply = defaultAuthResult();
    config_.reply = defaultConfigResponse();
  }

  grpc::Status GetServiceDesc(grpc::ServerContext*, const sdk::ServiceHello*,
                              sdk::ServiceDesc* reply) override {
    return answer(serviceDesc_, reply, [&] { ++received_.serviceDescCalls; });
  }
  grpc::Status SDKAuth(grpc::ServerContext*, const sdk::AuthRequest* request,
                       sdk::AuthResult* reply) override {
    return answer(auth_, reply, [&] { received_.auth.push_back(*request); });
  }
  grpc::Status RequireConfig(grpc::ServerContext*, const sdk::ConfigRequest* request,
                             sdk::ConfigResponse* reply) override {
    return answer(config_, reply, [&] { received_.config.push_back(*request); });
  }
  grpc::Status SayGoodbye(grpc::ServerContext*, const sdk::SDKGoodBye* request,
                          sdk::SDKGoodBye* reply) override {
    return answer(goodbye_, reply, [&] { received_.goodbye.push_back(*request); });
  }

  template <typename Reply>
  void script(Answer<Reply> Service::*slot, Answer<Reply> answer) {
    std::lock_guard lock(mu_);
    this->*slot = std::move(answer);
  }

  ReceivedRequests received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  void release() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }

  Answer<sdk::ServiceDesc> serviceDesc_;
  Answer<sdk::AuthResult> auth_;
  Answer<sdk::ConfigResponse> config_;
  Answer<sdk::SDKGoodBye> goodbye_;

 private:
  template <typename Reply, typename Record>
  grpc::Status answer(const Answer<Reply>& slot, Reply* reply, Record record) {
    std::unique_lock lock(mu_);
    record();
    Answer<Reply> now = slot;
    if (now.hang) {
      wake_.wait(lock, [&] { return stopping_; });
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "test backend stopped");
    }
    if (now.delay.count() > 0 && wake_.wait_for(lock, now.delay, [&] { return stopping_; })) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "test backend stopped");
    }
    if (now.status.ok()) *reply = now.reply;
    return now.status;
  }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  ReceivedRequests received_;
};

TestBackend::TestBackend(TestPki pki, const std::string& address)
    : pki_(std::move(pki)), service_(std::make_unique<Service>()) {
  server_ = startTlsServer(service_.get(), pki_, address, &port_);
  if (!server_) throw std::runtime_error("test backend cannot listen on " + address);
  host_ = address.substr(0, address.rfind(':'));
}

TestBackend::~TestBackend() {
  service_->release();
  server_->Shutdown();
}

std::string TestBackend::address() const { return host_ + ":" + std::to_string(port_); }

void TestBackend::answerGetServiceDesc(Answer<sdk::ServiceDesc> a) {
  service_->script(&Service::serviceDesc_, std::move(a));
}
void TestBackend::answerSDKAuth(Answer<sdk::AuthResult> a) {
  service_->script(&Service::auth_, std::move(a));
}
void TestBackend::answerRequireConfig(Answer<sdk::ConfigResponse> a) {
  service_->script(&Service::config_, std::move(a));
}
void TestBackend::answerSayGoodbye(Answer<sdk::SDKGoodBye> a) {
  service_->script(&Service::goodbye_, std::move(a));
}

ReceivedRequests TestBackend::received() const { return service_->received(); }

std::unique_ptr<grpc::Server> startTlsServer(grpc::Service* service, const TestPki& pki,
                                             const std::string& address, int* port) {
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = pki.ca.certPem;
  options.pem_key_cert_pairs.push_back({pki.server.keyPem, pki.server.certPem});
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::SslServerCredentials(options), port);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

std::shared_ptr<grpc::Channel> makeTlsChannel(const std::string& address, const TestPki& pki,
                                              bool withClientCert) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pki.ca.certPem;
  if (withClientCert) {
    options.pem_cert_chain = pki.client.certPem;
    options.pem_private_key = pki.client.keyPem;
  }
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(pki.serverName);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
}

}  // namespace quorvel::testing
