/*
 * Decides whether only root can change a file. rootOnlyPath resolves the path with realpath, then
 * records the owner, group and mode of each directory prefix and of the file through lstat.
 * notRootOnly checks these records from "/" down and gives the reason for the first one that
 * fails. The canonical path is returned so callers act on exactly what was checked.
 */
#include "root_only_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quorvel {

std::optional<std::string> notRootOnly(const std::vector<PathNode>& nodes) {
  for (const PathNode& node : nodes) {
    // Within one node the owner is checked first, so a node that is both foreign-owned and
    // writable by everyone reports only its owner.
    if (node.owner != 0) return node.path + " belongs to uid " + std::to_string(node.owner) + ", not to root";
    if (node.mode & S_IWOTH) return node.path + " is writable by every account";
    if (node.mode & S_IWGRP)
      return node.path + " is writable by its group (gid " + std::to_string(node.group) + ")";
  }
  return std::nullopt;
}

tl::expected<std::string, std::string> rootOnlyPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    return tl::unexpected("cannot resolve " + path + ": " + std::strerror(errno));
  }
  const std::string canonical = resolved;
  std::vector<PathNode> nodes;
  // "/", then each prefix that ends before a slash, then the whole path.
  for (size_t end = 0; end != std::string::npos; end = canonical.find('/', end + 1)) {
    // For "/etc/a/b", end takes 0, 4 and 6, then npos, which gives "/", "/etc" and "/etc/a". The
    // last component is added after the loop.
    std::string prefix = end == 0 ? "/" : canonical.substr(0, end);
    struct stat node {};
    if (::lstat(prefix.c_str(), &node) != 0) {
      return tl::unexpected("cannot look at " + prefix + ": " + std::strerror(errno));
    }
    nodes.push_back({prefix, node.st_uid, node.st_gid, node.st_mode});
  }
  // When the path is "/" itself, the loop has already looked at it, so it is not recorded twice.
  if (canonical != "/") {
    struct stat node {};
    if (::lstat(canonical.c_str(), &node) != 0) {
      return tl::unexpected("cannot look at " + canonical + ": " + std::strerror(errno));
    }
    nodes.push_back({canonical, node.st_uid, node.st_gid, node.st_mode});
  }
  if (auto why = notRootOnly(nodes)) return tl::unexpected(*why);
  return canonical;
}

}  // namespace quorvel
