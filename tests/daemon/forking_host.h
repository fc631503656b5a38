// A host that forks children that never exec, as prefork servers, Python's
// multiprocessing or daemonising helpers do, for tests of what the engine
// starts in such a host.
#ifndef QUORVEL_TESTS_DAEMON_FORKING_HOST_H_
#define QUORVEL_TESTS_DAEMON_FORKING_HOST_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::testing {

// Forks from a thread of its own, as fast as it can. Each child holds a
// copy of every descriptor the host had at that moment, and lives until
// release().
class ForkingHost {
 public:
  ForkingHost() {
    EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pid_t child = ::fork();
        if (child == 0) {
          // The pipe ends for the children once no write end is left.
          ::close(release_[1]);
          char byte;
          [[maybe_unused]] ssize_t n = ::read(release_[0], &byte, 1);
          ::_exit(0);
        }
        if (child < 0) break;
        std::lock_guard lock(mu_);
        children_.push_back(child);
      }
    });
  }
  ~ForkingHost() { release(); }

  // Ends the forking and lets every child end.
  void release() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    std::lock_guard lock(mu_);
    for (pid_t child : children_) ::waitpid(child, nullptr, 0);
    children_.clear();
  }

  // Children forked so far that still live.
  size_t living() {
    std::lock_guard lock(mu_);
    size_t count = 0;
    for (pid_t child : children_) count += ::waitpid(child, nullptr, WNOHANG) == 0 ? 1 : 0;
    return count;
  }

 private:
  int release_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<pid_t> children_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_DAEMON_FORKING_HOST_H_
