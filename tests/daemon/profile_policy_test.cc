// What the engine accepts of a profile, and the block bodies it writes.
#include "profile/profile_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "cannot_run_here.h"
#include "child_process.h"
#include "profile/profile_text.h"
#include "recording_client.h"

namespace openvpn::engine {
namespace {

const std::string kCa = "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n";

// A profile the policy approves, with `lines` added at its end.
std::string profileWith(const std::string& lines) {
  return "client\ndev tun\n<connection>\nremote vpn.example.net 1194 udp\n</connection>\n<ca>\n" + kCa +
         "</ca>\n" + lines;
}

tl::expected<Profile, std::string> approve(const std::string& text) {
  return parseProfile(text).and_then(approveProfile);
}

TEST(ProfilePolicy, ApprovesWhatAClientTunnelNeeds) {
  const std::string text = profileWith(
      "keepalive 10 60\n"
      "nobind\n"
      "persist-key\n"
      "remote-cert-tls server\n"
      "verify-x509-name vpn.example.net name\n"
      "tls-version-min 1.2 or-highest\n"
      "data-ciphers AES-256-GCM:AES-128-GCM\n"
      "auth SHA256\n"
      "compress\n"
      "allow-compression no\n"
      "route 10.0.0.0 255.0.0.0 net_gateway 5\n"
      "route-ipv6 fd00::/8\n"
      "redirect-gateway def1 bypass-dhcp\n"
      "pull-filter ignore \"route-ipv6\"\n"
      "dhcp-option DNS 10.8.0.1\n"
      "ping-restart 60\n"
      "reneg-sec 0\n"
      "verb 4\n"
      "mute 20\n"
      "--mute-replay-warnings\n"
      "<connection>\nremote b.example.net 443 tcp\nconnect-retry 5 30\nexplicit-exit-notify\n</connection>\n");
  auto approved = approve(text);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->directives.back().name, "mute-replay-warnings");
  EXPECT_EQ(approved->connections.size(), 2u);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What the daemon is given of line 11 of `text`, one line each.
std::string daemonLinesOf(const Profile& approved) {
  std::string lines;
  for (const Directive& d : approved.directives) {
    if (d.line == 11) lines += (lines.empty() ? "" : "\n") + directiveLine(d);
  }
  return lines;
}

// Each line is honored (given to the daemon, in the form shown), ignored
// (left out, with a warning that names it, its line and why) or refused
// (naming the line and why).
TEST(ProfilePolicy, EachLineIsHonoredIgnoredOrRefused) {
  enum Answer { kHonored, kIgnored, kRefused };
  struct Case {
    std::string line;  // line 11
    Answer answer;
    std::string text;  // what the daemon gets, the warning, or the refusal
  };
  const std::string account = "the engine runs the daemon under an account of its own";
  const std::string process = "the engine runs the daemon's process itself";
  const std::string output = "the engine keeps the daemon's output itself";
  const std::string scripts = "scripts never run here";
  const std::string windows = "it applies to Windows only";
  const std::string checkProgram =
      "it checks the peer with a program, and skipping it could let in a peer the profile refuses";
  const std::string credentials = "it asks for a user name and password, which this library does not supply";
  const std::string proxy = "it connects through a proxy, not to the profile's servers alone";
  const std::string hostFile = "it reads a file on this machine";
  auto ignoring = [](const std::string& name, const std::string& why) {
    return "ignoring \"" + name + "\" (profile line 11): " + why;
  };
  auto refused = [](const std::string& name, const std::string& why) {
    return "profile line 11: directive \"" + name + "\" " + why;
  };
  const std::string fingerprint =
      "AD:B0:95:D8:09:C8:36:45:12:A9:89:C8:90:09:CB:13:72:A6:AD:16:AF:3F:15:57:A2:45:31:E0:84:AF:A1:FE";
  const std::string sha1 = fingerprint.substr(0, 59);
  const std::string management = "the engine runs the daemon's management interface itself";
  const std::string noEffect = "it has no effect in this daemon";
  const std::vector<Case> cases = {
      // Checks and plain settings the daemon runs without a program, a file or a prompt.
      {"ns-cert-type server", kHonored, "ns-cert-type server"},
      {"lport 0", kHonored, "lport 0"},
      {"lport 1024", kHonored, "lport 1024"},
      {"peer-fingerprint " + fingerprint, kHonored, "peer-fingerprint " + fingerprint},
      {"peer-fingerprint " + lower(fingerprint), kHonored, "peer-fingerprint " + lower(fingerprint)},
      {"verify-hash " + sha1, kHonored, "verify-hash " + sha1},
      {"verify-hash " + sha1 + " SHA1", kHonored, "verify-hash " + sha1 + " SHA1"},
      {"verify-hash " + fingerprint + " SHA256", kHonored, "verify-hash " + fingerprint + " SHA256"},
      {"txqueuelen 200", kHonored, "txqueuelen 200"},
      {"fast-io", kHonored, "fast-io"},
      {"passtos", kHonored, "passtos"},
      {"disable-occ", kHonored, "disable-occ"},
      {"disable-dco", kHonored, "disable-dco"},
      {"ecdh-curve secp384r1 # the NSA-'s curve", kHonored, "ecdh-curve secp384r1"},
      {"cipher AES-256-CBC   # AES", kHonored, "cipher AES-256-CBC"},
      {"keepalive 10 60", kHonored, "ping 10\nping-restart 60"},
      {"setenv opt tls-version-min 1.2 or-highest", kHonored, "tls-version-min 1.2 or-highest"},
      {"setenv SERVER_POLL_TIMEOUT 4", kHonored, "server-poll-timeout 4"},
      {"setenv REMOTE_RANDOM_HOSTNAME", kHonored, "remote-random-hostname"},
      // The engine's own: the daemon's account, process and output.
      {"user nobody", kIgnored, ignoring("user", account)},
      {"group nogroup", kIgnored, ignoring("group", account)},
      {"daemon", kIgnored, ignoring("daemon", process)},
      {"cd /etc/openvpn", kIgnored, ignoring("cd", process)},
      {"chroot /var/empty", kIgnored, ignoring("chroot", process)},
      {"writepid /run/openvpn.pid", kIgnored, ignoring("writepid", process)},
      {"nice 5", kIgnored, ignoring("nice", process)},
      {"mlock", kIgnored, ignoring("mlock", process)},
      {"log openvpn.log", kIgnored, ignoring("log", output)},
      {"log-append /var/log/openvpn.log", kIgnored, ignoring("log-append", output)},
      {"status /tmp/openvpn-status.log 10", kIgnored, ignoring("status", output)},
      {"syslog", kIgnored, ignoring("syslog", output)},
      // Scripts, which never run.
      {"script-security 2", kIgnored, ignoring("script-security", scripts)},
      {"up /etc/openvpn/update-resolv-conf", kIgnored, ignoring("up", scripts)},
      {"--down /etc/openvpn/update-resolv-conf", kIgnored, ignoring("down", scripts)},
      {"down-pre", kIgnored, ignoring("down-pre", scripts)},
      {"route-up /bin/sh", kIgnored, ignoring("route-up", scripts)},
      {"route-pre-down /bin/sh", kIgnored, ignoring("route-pre-down", scripts)},
      {"ipchange /bin/sh", kIgnored, ignoring("ipchange", scripts)},
      {"setenv UV_IPV6 no", kIgnored,
       ignoring("setenv", "it sets a variable for scripts, which never run here")},
      {"setenv-safe NAME value", kIgnored,
       ignoring("setenv-safe", "it sets a variable for scripts, which never run here")},
      {"keying-material-exporter EXPORTER-label 32", kIgnored,
       ignoring("keying-material-exporter",
                "it hands keying material to scripts and plugins, which never run here")},
      {"setenv FORWARD_COMPATIBLE 1", kIgnored,
       ignoring("setenv",
                "it would skip every unknown directive; here only those that "
                "\"ignore-unknown-option\" or \"setenv opt\" marks are skipped")},
      // What does nothing for this client, or would say more about this machine.
      {"push-peer-info", kIgnored,
       ignoring("push-peer-info", "it would tell the server more about this machine")},
      {"route-method exe", kIgnored, ignoring("route-method", windows)},
      {"block-outside-dns", kIgnored, ignoring("block-outside-dns", windows)},
      {"setenv opt block-outside-dns # Prevent Windows 10 DNS leak", kIgnored,
       ignoring("block-outside-dns", windows)},
      {"dev-node tap", kIgnored, ignoring("dev-node", "the engine opens the tun device itself")},
      {"tun-ipv6", kIgnored, ignoring("tun-ipv6", noEffect)},
      {"comp-noadapt", kIgnored, ignoring("comp-noadapt", noEffect)},
      {"push \"redirect-gateway def1\"", kIgnored, ignoring("push", "it is a server's option")},
      {"dh none", kIgnored, ignoring("dh", "it is a server's option")},
      {"dns server 1 address 10.8.0.1", kIgnored,
       ignoring("dns", "on Linux the daemon hands it only to scripts, which never run here")},
      {"dns search-domains example.net", kIgnored,
       ignoring("dns", "on Linux the daemon hands it only to scripts, which never run here")},
      {"http-proxy-retry", kIgnored, ignoring("http-proxy-retry", noEffect)},
      {"socks-proxy-retry", kIgnored, ignoring("socks-proxy-retry", noEffect)},
      // The engine's own management interface.
      {"management 127.0.0.1 7505", kIgnored, ignoring("management", management)},
      {"management-query-remote", kIgnored, ignoring("management-query-remote", management)},
      {"management-external-key", kIgnored, ignoring("management-external-key", management)},
      {"management-hold", kIgnored, ignoring("management-hold", management)},
      // The daemon would stay root until the delay has passed.
      {"route-delay 3600 3600", kIgnored,
       ignoring(
           "route-delay",
           "it would keep the daemon root until the delay ends; routes go in as soon as the tunnel is up")},
      {"route-delay", kIgnored,
       ignoring(
           "route-delay",
           "it would keep the daemon root until the delay ends; routes go in as soon as the tunnel is up")},
      {"setenv opt ncp-disable", kIgnored,
       ignoring("ncp-disable", "the daemon does not know it, and the profile lets a client skip it")},
      {"setenv opt", kIgnored, ignoring("setenv", "\"setenv opt\" names no directive")},
      // Checks and code the tunnel would be weaker without.
      {"tls-verify /path/prog", kRefused, refused("tls-verify", "is not allowed: " + checkProgram)},
      {"auth-user-pass-verify /path/prog via-env", kRefused,
       refused("auth-user-pass-verify", "is not allowed: " + checkProgram)},
      {"setenv opt tls-verify /path/prog", kRefused,
       refused("tls-verify", "is not allowed: " + checkProgram)},
      {"plugin /lib/x.so", kRefused,
       refused(
           "plugin",
           "is not allowed: it loads code into the daemon, and skipping it could let in a peer the profile "
           "refuses")},
      // Credentials, prompts, host files and proxies.
      {"auth-user-pass", kRefused, refused("auth-user-pass", "is not allowed: " + credentials)},
      {"auth-user-pass /etc/passwd", kRefused, refused("auth-user-pass", "is not allowed: " + credentials)},
      {"static-challenge \"Enter PIN\" 1", kRefused,
       refused("static-challenge", "is not allowed: it asks a person for a response at a prompt")},
      {"askpass /etc/shadow", kRefused,
       refused("askpass",
               "is not allowed: it asks for the private key's password, which this library does not supply")},
      {"pkcs12 client.p12", kRefused, refused("pkcs12", "is not allowed: " + hostFile)},
      {"config /etc/other.conf", kRefused, refused("config", "is not allowed: " + hostFile)},
      {"http-proxy proxy.example.net 8080", kRefused, refused("http-proxy", "is not allowed: " + proxy)},
      {"socks-proxy 127.0.0.1 1080", kRefused, refused("socks-proxy", "is not allowed: " + proxy)},
      {"ca /etc/ssl/private/x.pem", kRefused, refused("ca", "is accepted only as an inline <ca> block")},
      {"extra-certs /etc/x", kRefused,
       refused("extra-certs", "is accepted only as an inline <extra-certs> block")},
      {"tls-auth /etc/ta.key 1", kRefused,
       refused("tls-auth", "is accepted only as an inline <tls-auth> block")},
      {"crl-verify /etc/crl.pem", kRefused,
       refused("crl-verify", "is accepted only as an inline <crl-verify> block")},
      // Known to the daemon, but no part of a client's tunnel here.
      {"ifconfig 10.8.0.2 10.8.0.1", kRefused, refused("ifconfig", "is not allowed")},
      {"setenv opt ifconfig 10.8.0.2 10.8.0.1", kRefused, refused("ifconfig", "is not allowed")},
      {"setenv GENERIC_CONFIG", kRefused,
       "profile line 11: \"setenv GENERIC_CONFIG\" marks a profile that is not meant to be used as it is"},
      // Unknown to the daemon and not marked as one a client may skip.
      {"ncp-disable", kRefused, refused("ncp-disable", "is unknown to the daemon")},
      {"keysize 256", kRefused, refused("keysize", "is unknown to the daemon")},
      {"tls-remote vpn.example.net", kRefused, refused("tls-remote", "is unknown to the daemon")},
      {"remote-cert-tsl server", kRefused, refused("remote-cert-tsl", "is unknown to the daemon")},
      {"setenv opt --cipher AES-128-GCM", kIgnored,
       ignoring("--cipher", "the daemon does not know it, and the profile lets a client skip it")},
      // Argument counts.
      {"keepalive 10", kRefused, refused("keepalive", "takes 2 arguments, not 1")},
      {"nobind yes", kRefused, refused("nobind", "takes 0 arguments, not 1")},
      {"remote", kRefused, refused("remote", "takes 1 to 3 arguments, not 0")},
      {"verb 3 4", kRefused, refused("verb", "takes 1 argument, not 2")},
      {"setenv opt cipher", kRefused, refused("cipher", "takes 1 argument, not 0")},
      {"setenv A B C", kRefused, refused("setenv", "takes 1 to 2 arguments, not 3")},
      {"ignore-unknown-option", kRefused,
       refused("ignore-unknown-option", "takes at least 1 argument, not 0")},
      // A root process binding a privileged port.
      {"lport 22", kRefused,
       refused("lport",
               "asks for the privileged port 22, which the daemon would bind while it still runs as root")},
      {"lport 1023", kRefused,
       refused("lport",
               "asks for the privileged port 1023, which the daemon would bind while it still runs as root")},
      // Hashes the daemon cannot take.
      {"peer-fingerprint " + sha1, kRefused,
       refused("peer-fingerprint",
               "argument \"" + sha1 + "\" is not a SHA-256 fingerprint (32 hex pairs separated by colons)")},
      {"peer-fingerprint SHA256:" + fingerprint, kRefused,
       refused("peer-fingerprint", "argument \"SHA256:" + fingerprint +
                                       "\" is not a SHA-256 fingerprint (32 hex pairs separated by colons)")},
      {"verify-hash " + fingerprint, kRefused,
       refused("verify-hash",
               "argument 1 \"" + fingerprint + "\" is not a SHA1 hash (20 hex pairs separated by colons)")},
      {"verify-hash " + sha1 + " SHA256", kRefused,
       refused("verify-hash",
               "argument 1 \"" + sha1 + "\" is not a SHA256 hash (32 hex pairs separated by colons)")},
      {"verify-hash " + sha1 + " sha1", kRefused,
       refused("verify-hash", "argument 2 \"sha1\" is not one of \"SHA1\", \"SHA256\"")},
      {"remote \"\"", kRefused, refused("remote", "names no server")},
      {"remote '' 1194", kRefused, refused("remote", "names no server")},
      // Longer than the daemon reads as one line.
      {"verify-x509-name " + std::string(240, 'a'), kRefused,
       refused("verify-x509-name", "is longer than 254 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto approved = approve(profileWith(c.line + "\n"));
    if (c.answer == kRefused) {
      ASSERT_FALSE(approved);
      EXPECT_EQ(approved.error(), c.text);
      continue;
    }
    ASSERT_TRUE(approved) << approved.error();
    if (c.answer == kHonored) {
      EXPECT_EQ(daemonLinesOf(*approved), c.text);
      EXPECT_TRUE(approved->ignored.empty()) << approved->ignored.front();
    } else {
      EXPECT_EQ(daemonLinesOf(*approved), "");
      EXPECT_EQ(approved->ignored, std::vector<std::string>{c.text});
    }
  }
}

// "ignore-unknown-option" lets a client skip the names it lists from the
// next line on, and at the top level only; "setenv opt" marks its own line,
// wherever it stands. A marked name the daemon knows is read as any other.
TEST(ProfilePolicy, MarksLetAClientSkipOnlyWhatTheDaemonDoesNotKnow) {
  const std::string unknown = "the daemon does not know it, and the profile lets a client skip it";
  auto approved = approve(profileWith("ignore-unknown-option foo bar\nfoo 1 2\nverb 4\nbar\n"));
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->ignored, (std::vector<std::string>{"ignoring \"foo\" (profile line 12): " + unknown,
                                                         "ignoring \"bar\" (profile line 14): " + unknown}));
  EXPECT_EQ(approved->find("ignore-unknown-option"), nullptr);
  EXPECT_NE(approved->find("verb"), nullptr);

  approved = approve(profileWith("<connection>\nremote b\nsetenv opt foo\n</connection>\n"));
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->ignored, std::vector<std::string>{"ignoring \"foo\" (profile line 13): " + unknown});

  struct Case {
    std::string lines;  // from line 11
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"foo\nignore-unknown-option foo\n", "profile line 11: directive \"foo\" is unknown to the daemon"},
      {"ignore-unknown-option cipher\ncipher\n",
       "profile line 12: directive \"cipher\" takes 1 argument, not 0"},
      {"ignore-unknown-option tls-verify\ntls-verify /path/prog\n",
       "profile line 12: directive \"tls-verify\" is not allowed: it checks the peer with a program, and "
       "skipping it could let in a peer the profile refuses"},
      {"ignore-unknown-option foo\n<connection>\nremote b\nfoo\n</connection>\n",
       "profile line 14: directive \"foo\" is unknown to the daemon"},
      {"<connection>\nremote b\nignore-unknown-option foo\n</connection>\n",
       "profile line 13: directive \"ignore-unknown-option\" is not allowed in a <connection> block"},
  };
  for (const Case& c : cases) {
    approved = approve(profileWith(c.lines));
    ASSERT_FALSE(approved) << c.lines;
    EXPECT_EQ(approved.error(), c.refusal) << c.lines;
  }
}

// The daemon refuses "keepalive" beside "ping", "ping-restart" or
// "ping-exit"; as the two lines it stands for, a later timer line wins.
TEST(ProfilePolicy, KeepaliveIsHandedOnAsTheTimersItSets) {
  auto approved = approve(profileWith("ping 5\nkeepalive 10 60\nping-exit 120\nping 15\n"));
  ASSERT_TRUE(approved) << approved.error();
  std::vector<std::string> lines;
  for (const Directive& d : approved->directives) {
    if (d.line >= 11) lines.push_back(directiveLine(d) + " @" + std::to_string(d.line));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ping-restart 60 @12", "ping-exit 120 @13", "ping 15 @14"}));
  EXPECT_EQ(approved->find("keepalive"), nullptr);
}

// A client takes no Diffie-Hellman parameters; the daemon skips a <dh>
// block with a warning, and so does the engine.
TEST(ProfilePolicy, AServersDhBlockIsIgnored) {
  auto approved =
      approve(profileWith("<dh>\n-----BEGIN DH PARAMETERS-----\nQUJD\n-----END DH PARAMETERS-----\n</dh>\n"));
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->block("dh"), nullptr);
  EXPECT_EQ(approved->ignored,
            std::vector<std::string>{"ignoring \"<dh>\" (profile line 11): it is a server's option"});
}

TEST(ProfilePolicy, ALocalPortBesideNobindIsRefused) {
  for (std::string lines :
       {"nobind\nlport 1195\n", "lport 1195\n<connection>\nremote b\nnobind\n</connection>\n",
        "nobind\n<connection>\nremote b\nlport 1195\n</connection>\n"}) {
    auto approved = approve(profileWith(lines));
    ASSERT_FALSE(approved) << lines;
    EXPECT_THAT(approved.error(),
                ::testing::HasSubstr("directive \"lport\" asks for a local port, and \"nobind\""))
        << lines;
  }
  EXPECT_TRUE(approve(profileWith("lport 1195\n<connection>\nremote b\n</connection>\n")));
}

// Values the daemon cannot take would stop it with an options error, a
// fatal error or an internal check once it runs; numbers it reads sloppily
// ("abc" as 0, 99999999999 as 1215752191) would mean something else.
TEST(ProfilePolicy, RefusesValuesTheDaemonCannotTakeNamingTheLine) {
  struct Case {
    std::string line;
    std::string error;  // of line 11, where the line stands
  };
  const std::string protocols =
      "one of \"udp\", \"udp4\", \"udp6\", \"tcp\", \"tcp4\", \"tcp6\", \"tcp-client\", \"tcp4-client\", "
      "\"tcp6-client\"";
  const std::vector<Case> cases = {
      {"proto tcp-server", "directive \"proto\" argument \"tcp-server\" is not " + protocols},
      {"proto tcp6-server", "directive \"proto\" argument \"tcp6-server\" is not " + protocols},
      {"proto UDP", "directive \"proto\" argument \"UDP\" is not " + protocols},
      {"remote b.example.net 443 tcp-server",
       "directive \"remote\" argument 3 \"tcp-server\" is not " + protocols},
      {"remote b.example.net 0",
       "directive \"remote\" argument 2 \"0\" is not a whole number from 1 to 65535"},
      {"port 65536", "directive \"port\" argument \"65536\" is not a whole number from 1 to 65535"},
      {"rport -1", "directive \"rport\" argument \"-1\" is not a whole number from 1 to 65535"},
      {"dev-type null", "directive \"dev-type\" argument \"null\" is not one of \"tun\", \"tap\""},
      {"topology nonsense",
       "directive \"topology\" argument \"nonsense\" is not one of \"net30\", \"p2p\", \"subnet\""},
      {"remote-cert-tls client", "directive \"remote-cert-tls\" argument \"client\" is not \"server\""},
      {"key-direction 2", "directive \"key-direction\" argument \"2\" is not one of \"0\", \"1\""},
      {"compress lz5",
       "directive \"compress\" argument \"lz5\" is not one of \"lzo\", \"lz4\", \"lz4-v2\", \"stub\", "
       "\"stub-v2\", \"migrate\""},
      {"comp-lzo maybe",
       "directive \"comp-lzo\" argument \"maybe\" is not one of \"yes\", \"no\", \"adaptive\""},
      {"allow-compression sometimes",
       "directive \"allow-compression\" argument \"sometimes\" is not one of \"yes\", \"no\", \"asym\""},
      {"auth-retry always",
       "directive \"auth-retry\" argument \"always\" is not one of \"none\", \"nointeract\", \"interact\""},
      {"mtu-disc bogus",
       "directive \"mtu-disc\" argument \"bogus\" is not one of \"no\", \"maybe\", \"yes\""},
      {"tls-cert-profile strict",
       "directive \"tls-cert-profile\" argument \"strict\" is not one of \"insecure\", \"legacy\", "
       "\"preferred\", \"suiteb\""},
      {"tls-version-min 1.2 or-lowest",
       "directive \"tls-version-min\" argument 2 \"or-lowest\" is not \"or-highest\""},
      {"tls-version-max 1.4",
       "directive \"tls-version-max\" argument \"1.4\" is not one of \"1.0\", \"1.1\", \"1.2\", \"1.3\""},
      {"verify-x509-name vpn.example.net cn",
       "directive \"verify-x509-name\" argument 2 \"cn\" is not one of \"subject\", \"name\", \"name-prefix\""},
      {"pull-filter drop route",
       "directive \"pull-filter\" argument 1 \"drop\" is not one of \"accept\", \"ignore\", \"reject\""},
      {"redirect-gateway def1 everything",
       "directive \"redirect-gateway\" argument 2 \"everything\" is not one of \"local\", \"autolocal\", "
       "\"def1\", \"bypass-dhcp\", \"bypass-dns\", \"block-local\", \"ipv6\", \"!ipv4\""},
      {"remote-cert-ku a0 88 zz",
       "directive \"remote-cert-ku\" argument 3 \"zz\" is not a hexadecimal number from 0 to ffff"},
      {"remote-cert-ku 10000",
       "directive \"remote-cert-ku\" argument 1 \"10000\" is not a hexadecimal number from 0 to ffff"},
      {"resolv-retry forever",
       "directive \"resolv-retry\" argument \"forever\" is not \"infinite\" or a whole number from 0 to "
       "2147483647"},
      {"ping abc", "directive \"ping\" argument \"abc\" is not a whole number from 0 to 2147483647"},
      {"ping-restart 99999999999",
       "directive \"ping-restart\" argument \"99999999999\" is not a whole number from 0 to 2147483647"},
      {"ping +5", "directive \"ping\" argument \"+5\" is not a whole number from 0 to 2147483647"},
      {"verb 12", "directive \"verb\" argument \"12\" is not a whole number from 0 to 11"},
      {"txqueuelen -1",
       "directive \"txqueuelen\" argument \"-1\" is not a whole number from 0 to 2147483647"},
      {"tls-timeout 0", "directive \"tls-timeout\" argument \"0\" is not a whole number from 1 to 65536"},
      {"fragment 67", "directive \"fragment\" argument 1 \"67\" is not a whole number from 68 to 65535"},
      {"fragment 1300 always", "directive \"fragment\" argument 2 \"always\" is not \"mtu\""},
      {"mssfix 1300 always", "directive \"mssfix\" argument 2 \"always\" is not one of \"mtu\", \"fixed\""},
      {"tun-mtu 99", "directive \"tun-mtu\" argument 1 \"99\" is not a whole number from 100 to 65535"},
      {"tun-mtu 2000000000",
       "directive \"tun-mtu\" argument 1 \"2000000000\" is not a whole number from 100 to 65535"},
      {"replay-window 64 601",
       "directive \"replay-window\" argument 2 \"601\" is not a whole number from 0 to 600"},
      {"connect-retry 0 0",
       "directive \"connect-retry\" argument 2 \"0\" is not a whole number from 1 to 2147483647"},
      {"keepalive 0 60",
       "directive \"keepalive\" argument 1 \"0\" is not a whole number from 1 to 2147483647"},
      {"keepalive 10 15", "directive \"keepalive\" needs its second argument at least twice its first"},
  };
  for (const Case& c : cases) {
    auto approved = approve(profileWith(c.line + "\n"));
    ASSERT_FALSE(approved) << c.line;
    EXPECT_EQ(approved.error(), "profile line 11: " + c.error) << c.line;
  }
  // Inside a <connection> block too.
  auto approved =
      approve(profileWith("<connection>\nremote b.example.net\nproto tcp-server\n</connection>\n"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(),
            "profile line 13: directive \"proto\" argument \"tcp-server\" is not " + protocols);
}

TEST(ProfilePolicy, ApprovesEveryValueOfTheSetsItChecks) {
  const std::vector<std::string> lines = {
      "proto udp",
      "proto udp4",
      "proto udp6",
      "proto tcp",
      "proto tcp4",
      "proto tcp6",
      "proto tcp-client",
      "proto tcp4-client",
      "proto tcp6-client",
      "remote b.example.net 1 tcp6-client",
      "port 65535",
      "dev-type tap",
      "topology p2p",
      "topology net30",
      "key-direction 0",
      "compress",
      "compress lz4-v2",
      "compress migrate",
      "comp-lzo",
      "comp-lzo adaptive",
      "allow-compression asym",
      "auth-retry interact",
      "mtu-disc maybe",
      "tls-cert-profile suiteb",
      "tls-version-min 1.0 or-highest",
      "tls-version-max 1.3",
      "verify-x509-name vpn name-prefix",
      "pull-filter reject \"route \"",
      "redirect-gateway local autolocal def1 bypass-dhcp bypass-dns block-local ipv6 !ipv4",
      "remote-cert-ku 0xa0 88 FFFF",
      "resolv-retry infinite",
      "resolv-retry 0",
      "ping 0",
      "ping 2147483647",
      "reneg-bytes 0",
      "inactive 3600 9223372036854775807",
      "verb 0",
      "verb 11",
      "tls-timeout 65536",
      "fragment 68 mtu",
      "mssfix",
      "mssfix 0",
      "mssfix 1400 fixed",
      "tun-mtu 100 65535",
      "link-mtu 1500",
      "replay-window 65536 600",
      "connect-retry 0 1",
      "connect-retry 5",
      "keepalive 10 20",
      "explicit-exit-notify",
      "explicit-exit-notify 3",
      // Open sets the daemon judges itself.
      "data-ciphers AES-256-GCM:CHACHA20-POLY1305",
      "tls-groups X25519:prime256v1",
      "dhcp-option DNS 10.8.0.1",
      "route 10.0.0.0 255.0.0.0 net_gateway 5",
      "route-gateway dhcp",
      "remote-cert-eku \"TLS Web Server "
      "Authentication\"",
  };
  for (const std::string& line : lines) {
    auto approved = approve(profileWith(line + "\n"));
    EXPECT_TRUE(approved) << line << ": " << approved.error();
  }
}

// The daemon reads a directive that holds one value from its last line,
// and one that adds to a list, or merges into what earlier lines set, from
// every line in order; the engine approves the same and hands the daemon
// nothing it would not use.
TEST(ProfilePolicy, KeepsTheLastLineOfWhatHoldsOneValueAndEveryLineOfTheRest) {
  auto approved = approve(
      "client\n"
      "dev tun\n"
      "route 10.1.0.0 255.255.0.0\n"
      "verb 4\n"
      "remote a.example.net\n"
      "connect-retry 1 10\n"
      "dev tap\n"
      "route 10.2.0.0 255.255.0.0\n"
      "remote b.example.net\n"
      "verb 1\n"
      "connect-retry 2\n"
      "nobind\n"
      "nobind\n"
      "<ca>\n" +
      kCa + "</ca>\n");
  ASSERT_TRUE(approved) << approved.error();
  std::vector<std::string> lines;
  for (const Directive& d : approved->directives)
    lines.push_back(directiveLine(d) + " @" + std::to_string(d.line));
  EXPECT_EQ(lines, (std::vector<std::string>{"client @1", "route 10.1.0.0 255.255.0.0 @3",
                                             "remote a.example.net @5", "connect-retry 1 10 @6", "dev tap @7",
                                             "route 10.2.0.0 255.255.0.0 @8", "remote b.example.net @9",
                                             "verb 1 @10", "connect-retry 2 @11", "nobind @13"}));
  EXPECT_EQ(approved->find("dev")->args, std::vector<std::string>{"tap"});

  // In a <connection> block, within the block.
  approved = approve(profileWith("<connection>\nremote b\nproto udp\nport 1\nproto tcp\n</connection>\n"));
  ASSERT_TRUE(approved) << approved.error();
  lines.clear();
  for (const Directive& d : approved->connections.back().directives) lines.push_back(directiveLine(d));
  EXPECT_EQ(lines, (std::vector<std::string>{"remote b", "port 1", "proto tcp"}));
}

TEST(ProfilePolicy, AConnectionBlockHoldsExactlyOneRemote) {
  auto approved =
      approve(profileWith("<connection>\nremote b 1194\nproto tcp\nremote c 443\n</connection>\n"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(),
            "profile line 14: a second \"remote\" in one <connection> block, which holds exactly one");
  approved = approve(profileWith("<connection>\nproto tcp\n</connection>\n"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(), "profile line 11: <connection> block holds no \"remote\"");
}

// The daemon takes the device's type from "dev-type", else from the start
// of its name, and ends at once when neither says tun or tap.
TEST(ProfilePolicy, TheDeviceIsATunOrATap) {
  EXPECT_TRUE(approve(profileWith("dev tap0\n")));
  EXPECT_TRUE(approve(profileWith("dev vpn0\ndev-type tun\n")));
  for (std::string line : {"dev vpn0", "dev null"}) {
    auto approved = approve(profileWith(line + "\n"));
    ASSERT_FALSE(approved) << line;
    EXPECT_EQ(approved.error(), "profile line 11: directive \"dev\" names \"" + line.substr(4) +
                                    "\", neither a tun nor a tap device, and no \"dev-type\" says which");
  }
}

TEST(ProfilePolicy, ConnectionBlocksTakeOnlyPerConnectionOptions) {
  auto approved = approve(profileWith("<connection>\nremote b 1194\nproto tcp\nclient\n</connection>\n"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(), "profile line 14: directive \"client\" is not allowed in a <connection> block");
  EXPECT_TRUE(approve(profileWith("<connection>\nremote b\nport 443\nnobind\n</connection>\n")));
}

TEST(ProfilePolicy, TheFirstOffendingLineIsReported) {
  auto approved = approve(profileWith("<up>\n/bin/sh\n</up>\nverb 3\nplugin x\n"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(), "profile line 11: <up> block is not allowed");
}

TEST(ProfilePolicy, InlineBlocksAreRewrittenFromWhatTheyHold) {
  auto approved = approve(
      "client\ndev tun\nremote a\n"
      "<ca>\n"
      "\n"
      "  -----BEGIN CERTIFICATE-----  \n" +
      std::string(96, 'Q') + "\n" + "QUJD\r\n" +
      "-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "QUI=\n"
      "-----END CERTIFICATE-----\n"
      "</ca>\n"
      "<key>\n"
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
      "-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----\n"
      "</key>\n"
      "<tls-crypt>\n"
      "#\n# 2048 bit OpenVPN static key\n#\n"
      "-----BEGIN OpenVPN Static key V1-----\n" +
      std::string(64, 'a') + "\n" +
      "-----END OpenVPN Static key V1-----\n"
      "</tls-crypt>\n");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->block("ca")->body,
            "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'Q') + "\n" + std::string(32, 'Q') +
                "QUJD\n-----END CERTIFICATE-----\n"
                "-----BEGIN CERTIFICATE-----\nQUI=\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(approved->block("ca")->line, 4);
  EXPECT_EQ(approved->block("key")->body,
            "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
            "-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(approved->block("tls-crypt")->body, "-----BEGIN OpenVPN Static key V1-----\n" +
                                                    std::string(32, 'a') + "\n" + std::string(32, 'a') +
                                                    "\n-----END OpenVPN Static key V1-----\n");
}

// What certificate and key files carry outside their armor, as openssl and
// easy-rsa write them and people annotate them: OpenSSL skips it, and the
// daemon is given the armored objects alone.
TEST(ProfilePolicy, TextOutsideTheArmorOfCertificatesAndKeysIsLeftOut) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n";
  // Longer than the daemon reads as one line, which it reads in pieces; a
  // close tag that starts none of them ends nothing.
  std::string san = "                DNS:</cert>.example.net";
  for (int i = 0; san.size() < 600; ++i) san += ", DNS:host" + std::to_string(i) + ".example.net";
  auto approved = approve(
      "client\ndev tun\nremote a\n"
      "<ca>\n# the provider's CA\n" +
      cert + "</ca>\n" +
      "<cert>\nCertificate:\n    Data:\n        Version: 3 (0x2)\n        Serial Number:\n"
      "            5e:2f:0b:aa\n        Subject: CN=J\xc3\xbcrgen\n" +
      san + "\n" + cert + "trailing note\n</cert>\n" +
      "<key>\nBag Attributes\n    localKeyID: 01 00 00 00 \n    friendlyName: client\n"
      "Key Attributes: <No Attributes>\n" +
      key + "</key>\n" + "<extra-certs>\nsubject=CN = intermediate\n\nissuer=CN = root\n" + cert + ";\n" +
      cert + "</extra-certs>\n");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->block("ca")->body, cert);
  EXPECT_EQ(approved->block("cert")->body, cert);
  EXPECT_EQ(approved->block("key")->body, key);
  EXPECT_EQ(approved->block("extra-certs")->body, cert + cert);
  EXPECT_TRUE(approved->ignored.empty());
}

// The server's certificate pinned by a block of fingerprints, one a line,
// as the daemon reads it: its blank and comment lines left out, and the
// fingerprints of every such block added up.
TEST(ProfilePolicy, FingerprintBlocksAddUpTheirFingerprints) {
  const std::string a =
      "AD:B0:95:D8:09:C8:36:45:12:A9:89:C8:90:09:CB:13:72:A6:AD:16:AF:3F:15:57:A2:45:31:E0:84:AF:A1:FE";
  const std::string b =
      "11:22:95:D8:09:C8:36:45:12:A9:89:C8:90:09:CB:13:72:A6:AD:16:AF:3F:15:57:A2:45:31:E0:84:af:a1:fe";
  auto approved =
      approve(profileWith("<peer-fingerprint>\n# the server\n  " + a + "\n\n; old\n</peer-fingerprint>\n" +
                          "verb 3\n<peer-fingerprint>\n" + b + "\n</peer-fingerprint>\n"));
  ASSERT_TRUE(approved) << approved.error();
  ASSERT_NE(approved->block("peer-fingerprint"), nullptr);
  EXPECT_EQ(approved->block("peer-fingerprint")->body, a + "\n" + b + "\n");
  EXPECT_EQ(approved->block("peer-fingerprint")->line, 11);

  struct Case {
    std::string lines;  // from line 11
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"<peer-fingerprint>\n" + a + "\n" + a.substr(0, 59) + "\n</peer-fingerprint>\n",
       "profile line 13: <peer-fingerprint> block: line is not a SHA-256 fingerprint (32 hex pairs separated by "
       "colons)"},
      {"<peer-fingerprint>\n" + a + " # the server\n</peer-fingerprint>\n",
       "profile line 12: <peer-fingerprint> block: line is not a SHA-256 fingerprint (32 hex pairs separated by "
       "colons)"},
      {"<peer-fingerprint>\n# none yet\n</peer-fingerprint>\n",
       "profile line 11: <peer-fingerprint> block holds nothing"},
      // The daemon pins either the server's certificate or a CA's.
      {"peer-fingerprint " + a + "\nverify-hash " + a + " SHA256\n",
       "profile line 12: directive \"verify-hash\" and \"peer-fingerprint\" (profile line 11) exclude each other"},
      {"verify-hash " + a.substr(0, 59) + "\n<peer-fingerprint>\n" + a + "\n</peer-fingerprint>\n",
       "profile line 11: directive \"verify-hash\" and \"peer-fingerprint\" (profile line 12) exclude each other"},
  };
  for (const Case& c : cases) {
    approved = approve(profileWith(c.lines));
    ASSERT_FALSE(approved) << c.lines;
    EXPECT_EQ(approved.error(), c.refusal) << c.lines;
  }
}

TEST(ProfilePolicy, BlocksThatDoNotReadAsTheirKindAreRefused) {
  struct Case {
    std::string block;
    std::string error;
  };
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  const std::vector<Case> cases = {
      // The daemon ends a block at any line that starts with the close tag.
      {"<ca>\n" + begin + "QUJD\n</ca>X\nscript-security 2\ntls-verify /path/prog\n<ca>\n" + end + "</ca>\n",
       "profile line 7: text after </ca>"},
      {"<ca>\n" + begin + "QUJD\n" + end + "</ca> trailing\n", "profile line 8: text after </ca>"},
      // ... and reads a block's lines in pieces of 255 bytes, inside the armor
      // and outside, where the engine leaves text out.
      {"<ca>\n" + begin + std::string(255, 'A') + "</ca>\n" + end + "</ca>\n",
       "profile line 6: <ca> block: the daemon would end the block inside this line, which is longer than the "
       "254 bytes it reads as one"},
      {"<ca>\n" + std::string(510, 'x') + "  </ca>\ntls-verify /path/prog\n" + begin + "QUJD\n" + end +
           "</ca>\n",
       "profile line 5: <ca> block: the daemon would end the block inside this line, which is longer than the "
       "254 bytes it reads as one"},
      {"<tls-auth>\n#" + std::string(254, 'x') + "</tls-auth>\n</tls-auth>\n",
       "profile line 5: <tls-auth> block: the daemon would end the block inside this line, which is longer "
       "than the 254 bytes it reads as one"},
      {"<ca>\n" + end + begin + "QUJD\n" + end + "</ca>\n",
       "profile line 5: <ca> block: \"END CERTIFICATE\" without a BEGIN line"},
      // Text outside the armor only where OpenSSL skips it, or comments in a static key.
      {"<tls-auth>\nkey follows\n-----BEGIN OpenVPN Static key V1-----\nabcd\n"
       "-----END OpenVPN Static key V1-----\n</tls-auth>\n",
       "profile line 5: <tls-auth> block: text outside a \"-----BEGIN ...-----\" line"},
      {"<tls-crypt-v2>\n# key\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\nQUJD\n"
       "-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>\n",
       "profile line 5: <tls-crypt-v2> block: text outside a \"-----BEGIN ...-----\" line"},
      {"<ca>\n-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n</ca>\n",
       "profile line 5: <ca> block may not hold \"PRIVATE KEY\""},
      {"<cert>\n" + begin + "QUJD\n-----END X509 CRL-----\n</cert>\n",
       "profile line 7: <cert> block: \"END X509 CRL\" does not close \"BEGIN CERTIFICATE\""},
      {"<cert>\n" + begin + "QUJ\n" + end + "</cert>\n",
       "profile line 5: <cert> block: \"CERTIFICATE\" is not whole base64"},
      {"<cert>\n" + begin + "QU=D\n" + end + "</cert>\n",
       "profile line 5: <cert> block: \"CERTIFICATE\" is not whole base64"},
      {"<cert>\n" + begin + "QUJD\n</cert>\n",
       "profile line 5: <cert> block: \"CERTIFICATE\" has no END line"},
      {"<key>\n</key>\n", "profile line 4: <key> block holds nothing"},
      {"<key>\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nQUJD\n-----END ENCRYPTED PRIVATE KEY-----\n</key>\n",
       "profile line 5: <key> block may not hold \"ENCRYPTED PRIVATE KEY\""},
      {"<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\nabcz\n-----END OpenVPN Static key V1-----\n"
       "</tls-auth>\n",
       "profile line 6: <tls-auth> block: line is neither hex digits nor an armor line"},
      {"<up>\n/bin/sh\n</up>\n", "profile line 4: <up> block is not allowed"},
      {"<config>\nx\n</config>\n", "profile line 4: <config> block is not allowed"},
      {"<pkcs12>\nQUJD\n</pkcs12>\n", "profile line 4: <pkcs12> block is not allowed"},
      {"<auth-user-pass>\nuser\npass\n</auth-user-pass>\n",
       "profile line 4: <auth-user-pass> block is not allowed: it asks for a user name and password, which this "
       "library does not supply"},
  };
  for (const Case& c : cases) {
    // The block starts on line 4.
    auto approved = approve("client\ndev tun\nremote a\n" + c.block);
    ASSERT_FALSE(approved) << c.block;
    EXPECT_EQ(approved.error(), c.error) << c.block;
  }
}

TEST(ProfilePolicy, RefusalsNeverQuoteABlocksContent) {
  auto approved = approve(
      "client\nremote a\n<key>\n-----BEGIN PRIVATE KEY-----\nsecret key text\n"
      "-----END PRIVATE KEY-----\n</key>\n");
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().find("secret"), std::string::npos) << approved.error();
}

// The host's character classes: a Latin-1 locale, built for the test, in
// which bytes such as 0xe9 are letters.
class Latin1Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-locale-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    quorvel::testing::ChildProcess localedef(
        {.argv = {"localedef", "-i", "de_DE", "-f", "ISO-8859-1", dir_ + "/" + kName}});
    bool built = localedef.wait(std::chrono::seconds(60)) == 0;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    if (!built || !std::setlocale(LC_CTYPE, kName)) {
      QUORVEL_CANNOT_RUN_HERE("cannot build the locale "
                              << kName
                              << " (localedef and Debian's locales package): " << localedef.output());
    }
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  static constexpr const char* kName = "de_DE.ISO-8859-1";
  std::string dir_;
};

// The daemon reads a profile in the C locale, whatever locale its host has
// set; so does the engine.
TEST_F(Latin1Locale, ChangesNothingTheEngineAccepts) {
  auto approved = approve(
      "client\ndev tun\nremote a\n<ca>\n-----BEGIN CERTIFICATE-----\nQUJ\xe9\n"
      "-----END CERTIFICATE-----\n</ca>\n");
  ASSERT_FALSE(approved) << approved->block("ca")->body;
  EXPECT_EQ(approved.error(), "profile line 6: <ca> block: line is neither base64 nor an armor line");
}

TEST(ProfilePolicy, EvaluationAndConnectFailWithTheRefusal) {
  quorvel::testing::RecordingClient client;
  ClientAPI::Config config;
  config.profile =
      "client\ndev tun\n<connection>\nremote 192.0.2.1 1194 udp\n</connection>\n"
      "ifconfig 10.8.0.2 10.8.0.1\n";
  auto verdict = client.evaluateConfig(config);
  EXPECT_TRUE(verdict.error);
  EXPECT_EQ(verdict.message, "profile line 6: directive \"ifconfig\" is not allowed");
  auto result = client.connect();
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.message, verdict.message);
  EXPECT_TRUE(client.events().empty());
  EXPECT_FALSE(client.ready());
}

}  // namespace
}  // namespace openvpn::engine
