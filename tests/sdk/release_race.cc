// A program with one data race of our own on a shared_ptr's release, built
// with the suppressions of the SDK tests: the last owner goes, and the
// object's destructor reads what another thread wrote, with nothing to
// order the two (a relaxed flag only makes the write come first). Under
// ThreadSanitizer the run must end with its report.
#include <atomic>
#include <memory>
#include <thread>

namespace {

int lastValue = 0;

struct Box {
  int value = 0;
  ~Box() { lastValue = value; }
};

}  // namespace

int main() {
  auto owner = std::make_shared<Box>();
  Box* box = owner.get();
  std::atomic<bool> written{false};
  std::thread writer([box, &written] {
    box->value = 1;
    written.store(true, std::memory_order_relaxed);
  });
  while (!written.load(std::memory_order_relaxed)) {
  }
  owner.reset();
  writer.join();
  return lastValue == 1 ? 0 : 1;
}
