/*
 * Finds the daemon's account by name with getpwnam_r, then that user's primary group by id with
 * getgrgid_r, each into its own fixed buffer. A failing lookup becomes an error that carries the
 * system's error number; an entry that is simply absent gives the plain message.
 */
#include "daemon/daemon_account.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

// 16 KiB per lookup; an entry that needs more makes the call fail with ERANGE, which is reported
// as an error.
std::vector<char> lookupBuffer() { return std::vector<char>(16 * 1024); }

}  // namespace

tl::expected<DaemonAccount, std::string> daemonAccount(const std::string& name) {
  const std::string missing = "no account \"" + name + "\" for the tunnel daemon to run as";
  passwd user{};
  passwd* foundUser = nullptr;
  std::vector<char> userBuffer = lookupBuffer();
  int error = ::getpwnam_r(name.c_str(), &user, userBuffer.data(), userBuffer.size(), &foundUser);
  if (error != 0) return tl::unexpected(systemError(missing, error));
  if (!foundUser) return tl::unexpected(missing);

  group primary{};
  group* foundGroup = nullptr;
  std::vector<char> groupBuffer = lookupBuffer();
  error = ::getgrgid_r(user.pw_gid, &primary, groupBuffer.data(), groupBuffer.size(), &foundGroup);
  const std::string noGroup = "no group for the primary group id of \"" + name + "\"";
  if (error != 0) return tl::unexpected(systemError(noGroup, error));
  if (!foundGroup) return tl::unexpected(noGroup);
  // The names are copied out of the buffers before they go out of scope, and the user is the one
  // the system database stores.
  return DaemonAccount{user.pw_name, primary.gr_name};
}

}  // namespace openvpn::engine::daemon
