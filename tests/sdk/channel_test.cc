// The backend channel's credentials: a TLS block of the configuration, or
// the installation's settings file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "quorvel/client.h"
#include "sdk_fixture.h"

namespace {

namespace fs = std::filesystem;
using quorvel::Client;
using quorvel::ClientConfig;
using quorvel::status;
using quorvel::testing::ScopedSettings;
using quorvel::testing::TestPki;
using ::testing::HasSubstr;

// A login that fully succeeds returns a status equal to this one.
const status kSuccess(0, "success", "");

class ChannelTest : public ::testing::Test {
 protected:
  // Every config targets the test backend's address; only the TLS block varies.
  ClientConfig withTls(const quorvel::BackendTLS& tls) const {
    ClientConfig config;
    config.remote = backend.address();
    config.tls = tls;
    return config;
  }
  // Builds a new Client on each call, so construction reads whatever settings are in force at that
  // moment.
  status loginWith(const ClientConfig& config) {
    Client client(config);
    return client.Login("alice", "secret", std::nullopt, {});
  }

  quorvel::testing::TestBackend backend;
};

TEST_F(ChannelTest, ATlsBlockIsUsedWithoutTheInstallationSettings) {
  // The settings point at a file that doesn't exist. The construction-failure test below shows a
  // missing file is an error when settings are used, so success here shows that a TLS block makes
  // the client skip the settings entirely.
  ScopedSettings settings((fs::path(quorvel::testing::workDir()) / "no-such-settings.conf").string());
  EXPECT_EQ(loginWith(withTls(quorvel::testing::tlsFor(backend.pki()))), kSuccess);
}

TEST_F(ChannelTest, ATlsBlockIsUsedAloneEvenWithEmptyFields) {
  // Valid installation settings are not consulted to fill the empty client
  // certificate and key, so the backend refuses the handshake.
  ScopedSettings settings(quorvel::testing::writeSettings(backend.pki(), backend.pki().serverName));
  quorvel::BackendTLS tls = quorvel::testing::tlsFor(backend.pki());
  tls.certChain.clear();
  tls.privateKey.clear();
  // No GetServiceDesc call is counted, so the failure happens at the channel before any request is
  // handled.
  EXPECT_EQ(loginWith(withTls(tls)).code, 1201);
  EXPECT_EQ(backend.received().serviceDescCalls, 0);
}

TEST_F(ChannelTest, WrongMaterialFailsAtTheFirstCall) {
  TestPki stranger = TestPki::generate("stranger.quorvel.test");
  quorvel::BackendTLS right = quorvel::testing::tlsFor(backend.pki());
  struct Case {
    std::string what;
    quorvel::BackendTLS tls;
  };
  // Each variant copies the working material and changes exactly one item, so a failure can only
  // come from that item.
  quorvel::BackendTLS otherCa = right, otherClient = right, otherName = right;
  otherCa.rootCerts = stranger.ca.certPem;
  otherClient.certChain = stranger.client.certPem;
  otherClient.privateKey = stranger.client.keyPem;
  otherName.targetNameOverride = "elsewhere.quorvel.test";
  for (const Case& c : {Case{"CA of another PKI", otherCa}, Case{"client of another PKI", otherClient},
                        Case{"wrong target name", otherName}}) {
    SCOPED_TRACE(c.what);
    status result = loginWith(withTls(c.tls));
    EXPECT_EQ(result.code, 1201);
    EXPECT_FALSE(result.message.empty());
  }
  // None of the three variants reaches the service, so all of them fail during the handshake.
  EXPECT_EQ(backend.received().serviceDescCalls, 0);
}

TEST_F(ChannelTest, InstallationSettingsGiveTheMaterialAndTheTargetName) {
  ScopedSettings settings(quorvel::testing::writeSettings(backend.pki(), backend.pki().serverName));
  ClientConfig config;
  config.remote = backend.address();
  // Without a TLS block, the client takes the CA, certificate, key and target name from the
  // settings file.
  EXPECT_EQ(loginWith(config), kSuccess);

  // The backend is checked against the settings' name, not the host of
  // `remote` (which its certificate also carries).

  ScopedSettings wrongName(quorvel::testing::writeSettings(backend.pki(), "elsewhere.quorvel.test"));
  // The same config now builds a client under the second settings file. Its target name doesn't
  // match the backend's certificate, so the handshake fails even though the `remote` host would
  // have matched.
  EXPECT_EQ(loginWith(config).code, 1201);
}

TEST_F(ChannelTest, UnusableSettingsMakeConstructionFailWithTheFileAndTheItem) {
  const TestPki& pki = backend.pki();
  fs::path dir = fs::path(quorvel::testing::workDir()) / "broken-settings";
  fs::create_directories(dir);
  quorvel::testing::writeFile(dir / "ca.pem", pki.ca.certPem);
  quorvel::testing::writeFile(dir / "client.pem", pki.client.certPem);
  quorvel::testing::writeFile(dir / "client.key", pki.client.keyPem);
  const std::string ca = "ca_file = " + (dir / "ca.pem").string() + "\n";
  const std::string cert = "cert_file = " + (dir / "client.pem").string() + "\n";
  const std::string key = "key_file = " + (dir / "client.key").string() + "\n";
  const std::string name = "target_name = " + pki.serverName + "\n";

  struct Case {
    std::string what;
    std::optional<std::string> content;  // none: the file does not exist
    std::string item;                    // what the error must name
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "settings"},
      {"missing ca_file", cert + key + name, "ca_file"},
      {"missing cert_file", ca + key + name, "cert_file"},
      {"missing key_file", ca + cert + name, "key_file"},
      {"missing target_name", ca + cert + key, "target_name"},
      {"unreadable key file", ca + cert + "key_file = " + (dir / "absent.key").string() + "\n" + name,
       "absent.key"},
      {"not a key = value line", ca + cert + key + name + "garbage\n", "line 5"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own numbered file (backend-1.conf, backend-2.conf, ...). The path in an
    // error message therefore identifies the case, and no earlier file is reused.
    std::string path = (dir / ("backend-" + std::to_string(++index) + ".conf")).string();
    // For the missing-file case nothing is written, so the path names no file.
    if (c.content) quorvel::testing::writeFile(path, *c.content);
    ScopedSettings settings(path);
    ClientConfig config;
    config.remote = backend.address();
    // Construction itself must throw a std::runtime_error. Any other exception type escapes the
    // loop and fails the test.
    try {
      Client client(config);
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(path));
      EXPECT_THAT(e.what(), HasSubstr(c.item));
    }
  }
}

TEST_F(ChannelTest, ConstructionMakesNoNetworkTraffic) {
  ScopedSettings settings(quorvel::testing::writeSettings(backend.pki(), backend.pki().serverName));
  ClientConfig config;
  config.remote = backend.address();
  { Client client(config); }
  // The client above was built and destroyed without logging in, and the backend saw no call.
  EXPECT_EQ(backend.received().serviceDescCalls, 0);

  // Nothing listens on port 1 of the loopback: that shows only at the login.
  config.remote = "127.0.0.1:1";
  // Construction succeeds even though nothing answers at that address; the failure appears only at
  // Login.
  Client unreachable(config);
  EXPECT_EQ(unreachable.Login("alice", "secret", std::nullopt, {}).code, 1201);
}

}  // namespace
