// The benchmark's yardstick for the bridge: the cheapest correct way to make
// the bridge's call directly, the way the bridge makes it. Each call has a
// channel and a connection of its own, made by the bridge's own code, and is
// the same call of the RPC library's callback API on raw messages; it is
// started from an event loop, one per processor as in the bridge, and its
// first reply is parsed and posted back to that loop, which starts the
// next. The library's process-wide machinery is kept running by the
// bridge's own client::Runtime. What the bridge adds on top is HTTP and
// the JSON. `--connections` calls are kept in flight for a fixed time, and
// what was measured is printed as "key value" lines: calls, failures, rps,
// p50_us, p99_us, cpu_us_per_call. With `--hung N`, N calls of "x/hang" (the
// test server's call that waits to be released) are started first, and
// what that took and the first call's time after them are printed too
// (hung_start_us, first_us); they are released at the end.
//
//   ostrel-bench-direct --addr 127.0.0.1:PORT [--connections 32]
//                       [--seconds 10] [--url bench] [--hung 0]

#include <sys/resource.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "client/client.h"
#include "ostrel/proto/api.pb.h"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string addr;
  int connections = 32;
  int seconds = 10;
  std::string url = "bench";
  int hung = 0;
};

grpc::ByteBuffer Message(const std::string& url) {
  route::RestRequest request;
  request.set_url(url);
  const grpc::Slice bytes(request.SerializeAsString());
  return grpc::ByteBuffer(&bytes, 1);
}

// Calls on one event loop, one after another in each of `chains` chains,
// until the deadline.
class Driver {
 public:
  Driver(const Settings& settings, int chains, Clock::time_point deadline, std::atomic<int>& alive)
      : settings_(settings), chains_(chains), deadline_(deadline), alive_(alive) {}

  // Starts `hung` hanging calls, then the chains, and runs the loop until
  // the last chain is done.
  void Run(int hung) {
    const auto began = Clock::now();
    for (int i = 0; i < hung; ++i) new Call(*this, "x/hang", /*counted=*/false);
    hung_start_us_ = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    running_ = chains_;
    for (int i = 0; i < chains_; ++i) Next();
    loop_.run();
    if (hung > 0) new Call(*this, "x/release", /*counted=*/false);
  }

  const std::vector<double>& latencies() const { return latencies_; }
  long failures() const { return failures_; }
  double hung_start_us() const { return hung_start_us_; }

 private:
  // One call as the bridge makes it: a new channel, the request written
  // with the initial metadata, the first reply parsed and posted to the
  // loop, the rest cancelled; it deletes itself after the library's last
  // callback.
  class Call final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    Call(Driver& driver, const std::string& url, bool counted = true)
        : alive_(driver.alive_),
          counted_(counted),
          driver_(driver),
          channel_(ostrel::client::OpenChannel(driver.settings_.addr)),
          stub_(channel_),
          request_(Message(url)),
          began_(Clock::now()) {
      context_.set_initial_metadata_corked(true);
      stub_.PrepareBidiStreamingCall(&context_, "/route.Route/Echo", grpc::StubOptions(), this);
      StartWriteLast(&request_, grpc::WriteOptions());
      StartRead(&reply_);
      StartCall();
    }

   private:
    // Declared first, so gone last, after the channel.
    struct Alive {
      explicit Alive(std::atomic<int>& count) : count(count) { ++count; }
      ~Alive() { --count; }
      std::atomic<int>& count;
    };

    void OnWriteDone(bool) override { request_.Clear(); }
    void OnReadDone(bool ok) override {
      route::RestResponse reply;
      grpc::ProtoBufferReader reader(&reply_);
      Finished(ok && reply.ParseFromZeroCopyStream(&reader));
      if (ok) context_.TryCancel();
    }
    void OnDone(const grpc::Status&) override {
      Finished(false);
      delete this;
    }
    void Finished(bool ok) {
      if (std::exchange(finished_, true) || !counted_) return;
      net::post(driver_.loop_, [&driver = driver_, ok, began = began_] { driver.Done(ok, began); });
    }

    const Alive alive_;
    const bool counted_;  // its time is measured, and it is followed by the next
    Driver& driver_;
    const std::shared_ptr<grpc::Channel> channel_;
    grpc::GenericStub stub_;
    grpc::ClientContext context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    const Clock::time_point began_;
    bool finished_ = false;  // by OnReadDone, read by OnDone, which comes after it
  };

  void Next() {
    if (Clock::now() >= deadline_) {
      if (--running_ == 0) work_.reset();  // the loop may end
      return;
    }
    new Call(*this, settings_.url);
  }

  void Done(bool ok, Clock::time_point began) {
    latencies_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    if (!ok) ++failures_;
    Next();
  }

  const Settings& settings_;
  const int chains_;
  const Clock::time_point deadline_;
  std::atomic<int>& alive_;
  net::io_context loop_{1};
  net::executor_work_guard<net::io_context::executor_type> work_{loop_.get_executor()};
  int running_ = 0;  // chains not yet at the deadline
  double hung_start_us_ = 0;
  std::vector<double> latencies_;
  long failures_ = 0;
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
    } else if (name == "--hung") {
      settings.hung = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (settings.addr.empty() || settings.connections < 1 || settings.seconds < 1) {
    std::fprintf(stderr, "usage: %s --addr HOST:PORT [--connections N] [--seconds S] [--url U] [--hung N]\n",
                 argv[0]);
    return 2;
  }

  const ostrel::client::Runtime runtime(settings.addr);
  // As many loops as the bridge has, each with its share of the chains.
  const int loops =
      std::min(settings.connections, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const auto deadline = Clock::now() + std::chrono::seconds(settings.seconds);
  std::atomic<int> alive = 0;
  std::vector<std::unique_ptr<Driver>> drivers;
  for (int i = 0; i < loops; ++i) {
    drivers.push_back(std::make_unique<Driver>(
        settings, settings.connections / loops + (i < settings.connections % loops), deadline, alive));
  }
  const double cpu_before = CpuSeconds();
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) {
    threads.emplace_back([&, i] { drivers[i]->Run(i == 0 ? settings.hung : 0); });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = CpuSeconds() - cpu_before;
  // The last channel must not go after the Runtime, or it would take the
  // library's callback threads down from one of them.
  while (alive.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<double> all;
  long failures = 0;
  for (const auto& d : drivers) {
    all.insert(all.end(), d->latencies().begin(), d->latencies().end());
    failures += d->failures();
  }
  std::sort(all.begin(), all.end());
  const auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("calls %zu\nfailures %ld\nrps %.1f\np50_us %.1f\np99_us %.1f\ncpu_us_per_call %.1f\n",
              all.size(), failures, all.size() / elapsed, percentile(0.50), percentile(0.99),
              all.empty() ? 0.0 : cpu * 1e6 / all.size());
  if (settings.hung > 0 && !drivers[0]->latencies().empty()) {
    std::printf("hung_start_us %.1f\nfirst_us %.1f\n", drivers[0]->hung_start_us(),
                drivers[0]->latencies().front());
  }
  return failures == 0 ? 0 : 1;
}
