// A Landlock ruleset: the kernel's sandbox that a process without privileges
// can put itself in, and that holds for everything it runs afterwards.
#ifndef OPENVPN_ENGINE_DAEMON_FILE_SYSTEM_RULESET_H_
#define OPENVPN_ENGINE_DAEMON_FILE_SYSTEM_RULESET_H_

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "daemon/launch_plan.h"
#include "daemon/unique_fd.h"

namespace openvpn::engine::daemon {

// The kernel's file-system access bits that Landlock ABI `abi` can restrict.
uint64_t handledAccess(int abi);
// The kernel's bits for `access` to a directory (and what lies beneath it) or
// to a file, at ABI `abi`.
uint64_t allowedAccess(FileAccess access, bool directory, int abi);

class FileSystemRuleset {
 public:
  // Restricts nothing.
  FileSystemRuleset() = default;

  // A ruleset that restricts every file-system access the kernel can, at the
  // best ABI it offers, but for `rules`; a rule whose path does not exist,
  // or that this process cannot reach, is left out. On a kernel without Landlock it restricts nothing, and
  // unavailable() says why. An error when the kernel refuses the ruleset.
  static tl::expected<FileSystemRuleset, std::string> allowingOnly(const std::vector<PathRule>& rules);

  // For landlock_restrict_self(); -1 when it restricts nothing.
  int fd() const { return fd_.get(); }
  int abi() const { return abi_; }
  const std::string& unavailable() const { return unavailable_; }

 private:
  UniqueFd fd_;
  int abi_ = 0;
  std::string unavailable_;
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_FILE_SYSTEM_RULESET_H_
