// The benchmark's yardstick for the bridge: the cheapest correct way to make
// the bridge's call directly. Each call has a channel and a connection of
// its own, as the bridge's calls do, and the RPC library's process-wide
// machinery is kept running between calls by the bridge's own
// client::Runtime; what is left is the cost of a new connection and a call.
// Calls are made from several threads for a fixed time, and what was
// measured is printed as "key value" lines: calls, failures, rps, p50_us,
// p99_us.
//
//   ostrel-bench-direct --addr 127.0.0.1:PORT [--connections 32]
//                       [--seconds 10] [--url bench]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "ostrel/proto/api.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string addr;
  int connections = 32;
  int seconds = 10;
  std::string url = "bench";
};

// A channel whose connection is its own: with a subchannel pool of its own
// it shares nothing with the other threads' channels.
std::shared_ptr<grpc::Channel> OpenChannel(const std::string& addr) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), arguments);
}

// One call as the bridge makes it: a new channel and connection, the first
// reply, then the rest cancelled and everything torn down.
bool CallOnce(const Settings& settings, const route::RestRequest& request) {
  const auto stub = route::Route::NewStub(OpenChannel(settings.addr));
  grpc::ClientContext context;
  const auto reader = stub->Echo(&context, request);
  route::RestResponse reply;
  const bool received = reader->Read(&reply);
  if (received) context.TryCancel();
  reader->Finish();
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--addr") {
      settings.addr = argv[i + 1];
    } else if (name == "--connections") {
      settings.connections = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      settings.seconds = std::atoi(argv[i + 1]);
    } else if (name == "--url") {
      settings.url = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (settings.addr.empty() || settings.connections < 1 || settings.seconds < 1) {
    std::fprintf(stderr, "usage: %s --addr HOST:PORT [--connections N] [--seconds S] [--url U]\n", argv[0]);
    return 2;
  }

  const ostrel::client::Runtime runtime(settings.addr);
  route::RestRequest request;
  request.set_url(settings.url);

  const auto deadline = Clock::now() + std::chrono::seconds(settings.seconds);
  std::vector<std::vector<double>> latencies(settings.connections);
  std::atomic<long> failures{0};
  std::vector<std::thread> workers;
  const auto began = Clock::now();
  for (int w = 0; w < settings.connections; ++w) {
    workers.emplace_back([&, w] {
      while (Clock::now() < deadline) {
        const auto start = Clock::now();
        const bool ok = CallOnce(settings, request);
        latencies[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("calls %zu\nfailures %ld\nrps %.1f\np50_us %.1f\np99_us %.1f\n", all.size(), failures.load(),
              all.size() / elapsed, percentile(0.50), percentile(0.99));
  return failures.load() == 0 ? 0 : 1;
}
