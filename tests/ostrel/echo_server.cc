#include "echo_server.h"

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "ostrel/proto/api.grpc.pb.h"

namespace ostrel::testing {

class EchoServer::Service final : public route::Route::Service {
 public:
  grpc::Status Echo(grpc::ServerContext*, const route::RestRequest* request,
                    grpc::ServerWriter<route::RestResponse>* writer) override {
    {
      std::lock_guard lock(mutex_);
      received_.push_back({request->url(), request->body()});
    }
    const std::string& url = request->url();
    route::RestResponse reply;
    reply.set_code(200);
    reply.set_message(url);
    reply.set_body(request->body());

    const auto argument = [&](std::string_view command) -> std::string { return url.substr(command.size()); };
    if (url.starts_with("x/code/")) {
      reply.set_code(std::stoi(argument("x/code/")));
    } else if (url == "x/defaults") {
      reply.Clear();
    } else if (url.starts_with("x/replies/")) {
      const int count = std::stoi(argument("x/replies/"));
      for (int i = 1; i <= count; ++i) {
        reply.set_message("reply " + std::to_string(i));
        writer->Write(reply);
      }
      return grpc::Status::OK;
    } else if (url.starts_with("x/error/")) {
      return grpc::Status(static_cast<grpc::StatusCode>(std::stoi(argument("x/error/"))), request->body());
    } else if (url == "x/none") {
      return grpc::Status::OK;
    } else if (url == "x/big") {
      reply.set_body(std::string(4 << 20, 'b'));
    } else if (url == "x/bad-utf8") {
      reply.set_body(
          "a\xFF"
          "b");
    } else if (url.starts_with("x/delay/")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument("x/delay/"))));
    } else if (url.starts_with("x/together/")) {
      if (!meet(std::stoi(argument("x/together/")))) reply.set_code(504);
    } else if (url == "x/unknown-field") {
      reply.GetReflection()->MutableUnknownFields(&reply)->AddVarint(7, 1);
    }
    writer->Write(reply);
    return grpc::Status::OK;
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Waits until `count` calls are inside meet() at once; false when they
  // never are within 30 seconds.
  bool meet(int count) {
    std::unique_lock lock(mutex_);
    ++meeting_;
    met_.notify_all();
    return met_.wait_for(lock, std::chrono::seconds(30), [&] { return meeting_ >= count; });
  }

  mutable std::mutex mutex_;
  std::condition_variable met_;
  int meeting_ = 0;  // calls that have reached meet(); never decreases
  std::vector<Received> received_;
};

EchoServer::EchoServer() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // Takes requests of any size, as the bridge sends them.
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("echo server did not start");
}

EchoServer::~EchoServer() { server_->Shutdown(std::chrono::system_clock::now()); }

std::vector<EchoServer::Received> EchoServer::received() const { return service_->received(); }

void EchoServer::Wait() { server_->Wait(); }

}  // namespace ostrel::testing
