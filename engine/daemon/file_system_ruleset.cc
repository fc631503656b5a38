/*
 * Builds a Landlock ruleset that handles every file-system access the running kernel's ABI can
 * restrict, then grants back, path by path, only what each PathRule asks for. handledAccess maps
 * an ABI number to the bits the ruleset declares handled. allowedAccess turns a FileAccess mask
 * into kernel bits, trimmed to what a plain file can take and to that same handled set, because
 * the kernel refuses a rule with a bit the ruleset does not handle or a directory bit on a file.
 * allowingOnly asks for the ABI first, creates the ruleset, then adds one path-beneath rule per
 * reachable path; applying it is left to whoever takes fd().
 */
#include "daemon/file_system_ruleset.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

// The access bits of later ABIs than the system's headers know.
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
// What applies to a file that is not a directory.
constexpr uint64_t kFileAccess = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

}  // namespace

uint64_t handledAccess(int abi) {
  // An ABI below 1 means no Landlock at all, so nothing is handled.
  if (abi < 1) return 0;
  uint64_t handled = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= kTruncate;
  // ABI 4 brings only network bits, so it adds no file-system bit here.
  if (abi >= 5) handled |= kIoctlDev;
  return handled;
}

uint64_t allowedAccess(FileAccess access, bool directory, int abi) {
  uint64_t bits = 0;
  if (access & kReadAccess) bits |= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  if (access & kExecuteAccess) bits |= LANDLOCK_ACCESS_FS_EXECUTE;
  if (access & kWriteAccess) bits |= LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (access & kDeviceControl) bits |= kIoctlDev;
  // A file gets only file bits: kReadAccess on /dev/null yields READ_FILE | READ_DIR, which is
  // masked to READ_FILE.
  if (!directory) bits &= kFileAccess;
  // At ABI 3, kDeviceControl loses kIoctlDev here, since bit 15 is not handled below ABI 5.
  return bits & handledAccess(abi);
}

tl::expected<FileSystemRuleset, std::string> FileSystemRuleset::allowingOnly(
    const std::vector<PathRule>& rules) {
  FileSystemRuleset ruleset;
  // With no attributes, size 0 and the VERSION flag, the call returns the highest ABI instead of a
  // ruleset; without Landlock it returns -1 and sets errno.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    // This still succeeds: fd_ stays unset, so fd() is -1 and the caller restricts nothing.
    ruleset.unavailable_ = systemError("the kernel offers no Landlock", errno);
    return ruleset;
  }
  ruleset.abi_ = static_cast<int>(abi);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handledAccess(ruleset.abi_);
  ruleset.fd_.reset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof(attributes), 0)));
  if (!ruleset.fd_) return tl::unexpected(systemError("cannot create a Landlock ruleset", errno));
  for (const PathRule& rule : rules) {
    // O_PATH takes a descriptor without opening the node for reading, so a path the process cannot
    // read still gets its rule.
    UniqueFd path(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
    if (!path) {
      // Nothing there, or nothing the daemon could reach either.
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
      return tl::unexpected(systemError("cannot open " + rule.path + " for a Landlock rule", errno));
    }
    struct stat node {};
    if (::fstat(path.get(), &node) != 0) {
      return tl::unexpected(systemError("cannot look at " + rule.path + " for a Landlock rule", errno));
    }
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = allowedAccess(rule.access, S_ISDIR(node.st_mode), ruleset.abi_);
    beneath.parent_fd = path.get();
    // A rule with no bits is skipped, because the kernel refuses an empty allowed_access.
    if (beneath.allowed_access == 0) continue;
    if (::syscall(SYS_landlock_add_rule, ruleset.fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
      return tl::unexpected(systemError("cannot add the Landlock rule for " + rule.path, errno));
    }
  }
  // Each path descriptor closes at the end of its iteration; the rule already added holds the node
  // on the kernel side.
  return ruleset;
}

}  // namespace openvpn::engine::daemon
