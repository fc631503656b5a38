// Where the installation's settings come from, and when a host in secure
// mode may use them and the daemon program they name.
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "root_only_path.h"
#include "sdk_fixture.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;

TEST(SettingsSource, SecureModeTakesNothingFromTheEnvironment) {
  struct Case {
    bool secure;
    const char* environment;
    Source source;
  };
  const std::string installed = "/etc/quorvel-sdk2/backend.conf";
  for (const Case& c :
       {Case{false, nullptr, {installed, false, false}}, Case{false, "", {installed, false, false}},
        Case{false, "/home/alice/vpn.conf", {"/home/alice/vpn.conf", false, false}},
        Case{true, nullptr, {installed, true, false}}, Case{true, "", {installed, true, false}},
        Case{true, "/home/alice/vpn.conf", {installed, true, true}}}) {
    SCOPED_TRACE(std::string(c.secure ? "secure, " : "") + (c.environment ? c.environment : "unset"));
    Source source = sourceFor(c.secure, c.environment);
    EXPECT_EQ(source.path, c.source.path);
    EXPECT_EQ(source.rootOnly, c.source.rootOnly);
    EXPECT_EQ(source.environmentIgnored, c.source.environmentIgnored);
  }
  EXPECT_FALSE(notice(sourceFor(false, "/home/alice/vpn.conf")));
  // The value is the caller's: it is not written into the log.
  EXPECT_EQ(
      notice(sourceFor(true, "/home/alice/vpn.conf")),
      "ignoring $QUORVEL_SDK2_SETTINGS: in secure mode (file capabilities, set-user-ID or set-group-ID) "
      "the host takes nothing from its caller's environment; the settings come from " +
          installed);
  // A test program is started plainly.
  EXPECT_FALSE(secureMode());
}

TEST(RootOnlyPath, OnlyRootMayChangeTheFileOrAnyDirectoryAboveIt) {
  const PathNode root{"/", 0, 0, S_IFDIR | 0755};
  const PathNode etc{"/etc", 0, 0, S_IFDIR | 0755};
  auto file = [](uid_t owner, gid_t group, mode_t mode) {
    return PathNode{"/etc/quorvel-sdk2/backend.conf", owner, group, S_IFREG | mode};
  };
  struct Case {
    const char* what;
    std::vector<PathNode> nodes;
    std::optional<std::string> why;
  };
  const std::vector<Case> cases = {
      {"root's alone",
       {root, etc, {"/etc/quorvel-sdk2", 0, 0, S_IFDIR | 0755}, file(0, 0, 0644)},
       std::nullopt},
      {"a private file of root's", {root, etc, file(0, 0, 0600)}, std::nullopt},
      {"a file of another account's",
       {root, etc, file(1000, 0, 0644)},
       "/etc/quorvel-sdk2/backend.conf belongs to uid 1000, not to root"},
      {"a file its group may write",
       {root, etc, file(0, 27, 0664)},
       "/etc/quorvel-sdk2/backend.conf is writable by its group (gid 27)"},
      {"a file every account may write",
       {root, etc, file(0, 0, 0666)},
       "/etc/quorvel-sdk2/backend.conf is writable by every account"},
      {"a directory of another account's",
       {root, etc, {"/etc/quorvel-sdk2", 4711, 4711, S_IFDIR | 0755}, file(0, 0, 0644)},
       "/etc/quorvel-sdk2 belongs to uid 4711, not to root"},
      {"a directory open to all, sticky or not",
       {root, {"/tmp", 0, 0, S_IFDIR | 01777}, file(0, 0, 0644)},
       "/tmp is writable by every account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(notRootOnly(c.nodes), c.why);
  }
}

TEST(RootOnlyPath, IsCheckedOnTheCanonicalPath) {
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath("/bin/sh", resolved));
  // /bin/sh is a link, on a merged /usr below another one: the answer is
  // where they lead.
  EXPECT_EQ(rootOnlyPath("/bin/sh"), std::string(resolved));
  EXPECT_EQ(rootOnlyPath("/no/such/file"),
            tl::unexpected(std::string("cannot resolve /no/such/file: No such file or directory")));
}

// Files in the process's working directory.
class SecureSettingsTest : public ::testing::Test {
 protected:
  const std::string dir_ = testing::workDir();
};

// A host in secure mode reads no settings that another account could
// change, nor starts a program they name; outside secure mode the file is
// the caller's own.
TEST_F(SecureSettingsTest, SettingsAnotherAccountCouldChangeAreRefusedInSecureModeOnly) {
  const std::string path = dir_ + "/backend.conf";
  testing::writeFile(path, "openvpn_binary = " + dir_ + "/evil\ndaemon_user = quorvel-vpn\n");
  // Whatever the directories above it, a file every account may write.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const std::string why = "settings file " + path + " is not used: ";

  auto secure = Settings::load({path, true, false});
  ASSERT_FALSE(secure);
  EXPECT_TRUE(secure.error().untrusted);
  EXPECT_EQ(secure.error().message.rfind(why, 0), 0u) << secure.error().message;
  EXPECT_NE(
      secure.error().message.find("; in secure mode (file capabilities, set-user-ID or set-group-ID) the "
                                  "host reads only settings that only root can change"),
      std::string::npos)
      << secure.error().message;
  auto refused = daemonSettings({path, true, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), secure.error().message);

  auto plain = daemonSettings({path, false, false});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->binary, dir_ + "/evil");
  EXPECT_EQ(plain->user, "quorvel-vpn");
}

TEST_F(SecureSettingsTest, AMissingFileIsNotARefusal) {
  auto missing = Settings::load({dir_ + "/none.conf", true, false});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().untrusted);
  EXPECT_EQ(missing.error().message,
            "settings file: cannot read " + dir_ + "/none.conf: No such file or directory");
  auto daemon = daemonSettings({dir_ + "/none.conf", false, false});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->binary, "/usr/sbin/openvpn");
  EXPECT_EQ(daemon->user, "nobody");
}

}  // namespace
}  // namespace quorvel::settings
