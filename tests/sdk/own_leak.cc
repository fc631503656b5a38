// A program with one leak of its own among threads that used OpenSSL and
// end after OpenSSL's clean-up at exit would have run, as gRPC's threads do
// at the end of a process with a client. Built with what the SDK tests
// link against OpenSSL's reports: under LeakSanitizer the run must end with
// a report of its own leak alone.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Threads that use OpenSSL's error queue and random generators, and end
// only when this object goes at exit, after whatever exit handler OpenSSL
// registered (it was registered later, by the first use).
class LateThreads {
 public:
  ~LateThreads() {
    end_ = true;
    for (std::thread& t : threads_) t.join();
  }
  // Returns once each has used OpenSSL.
  void start(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        unsigned char bytes[16];
        ERR_clear_error();
        RAND_bytes(bytes, sizeof bytes);
        RAND_priv_bytes(bytes, sizeof bytes);
        ++used_;
        while (!end_) std::this_thread::yield();
      });
    }
    while (used_ < count) std::this_thread::yield();
  }

 private:
  std::atomic<int> used_{0};
  std::atomic<bool> end_{false};
  std::vector<std::thread> threads_;
};

LateThreads lateThreads;

void* volatile dropped = nullptr;

// Not inlined, so that the report names it. On a thread of its own that has
// ended by the leak check, so that no stale copy of the pointer on a stack
// can keep the block reachable.
[[gnu::noinline]] void leakOfOurOwn() {
  dropped = new int[10];
  dropped = nullptr;
}

}  // namespace

int main() {
  lateThreads.start(4);
  std::thread(leakOfOurOwn).join();
  return 0;
}
