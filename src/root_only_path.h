// Whether only root can change a file: the file and every directory above it
// belong to root, and neither their group nor any other account may write to
// them.
//
// A program that holds a privilege its caller lacks (file capabilities,
// set-user-ID, set-group-ID) may act only on files of that kind: its caller
// could change any other, or a directory on its way, to make it act on
// something of the caller's.
#ifndef QUORVEL_SRC_ROOT_ONLY_PATH_H_
#define QUORVEL_SRC_ROOT_ONLY_PATH_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel {

// One component of a canonical path as lstat shows it.
struct PathNode {
  std::string path;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// Why the file whose canonical path has the components `nodes` (from "/"
// down to the file) could be changed by an account other than root; nothing
// when it cannot.
std::optional<std::string> notRootOnly(const std::vector<PathNode>& nodes);

// The canonical form of `path` (every symbolic link resolved) when only root
// can change what it names, else why not. Use that form: another path to the
// same file could pass through a link that someone else may change.
tl::expected<std::string, std::string> rootOnlyPath(const std::string& path);

}  // namespace quorvel

#endif  // QUORVEL_SRC_ROOT_ONLY_PATH_H_
