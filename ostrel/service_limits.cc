#include "service_limits.h"

#include <unistd.h>

#include <algorithm>

namespace ostrel {
namespace {

// A gibibyte, or a quarter of the machine's memory where that is less: a
// host must never be made to swap by request bodies.
std::uint64_t BodyBudget() {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kMost;
  return std::min(kMost, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4);
}

}  // namespace

Limits ProgramLimits() {
  // Generous: a head is a few hundred bytes and a body comes at the speed
  // of its link; a client that cannot keep up 64 KiB/s is not one to wait
  // for.
  return Limits{
      .head_time = std::chrono::seconds(30),
      .body_time = std::chrono::seconds(30),
      .body_rate = 64 << 10,
      .body_budget = BodyBudget(),
  };
}

}  // namespace ostrel
