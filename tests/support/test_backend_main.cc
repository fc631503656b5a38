// quorvel-test-backend: the scripted test backend as a process, for the demo,
// the end-to-end test and manual runs.
//
//   quorvel-test-backend --pki-dir DIR [--listen HOST:PORT]
//       [--vpn-server ENTRY]... [--vpn-dev DEV] [--vpn-ca FILE]
//       [--vpn-cert FILE] [--vpn-key FILE] [--vpn-raw LINE]...
//       [--auth-type N] [--totp-required] [--openvpn-binary FILE]
//
// It makes a fresh PKI and writes into DIR what a client of it needs: ca.pem,
// client.pem, client.key and an SDK settings file backend.conf naming them
// (and, with --openvpn-binary, the tunnel daemon to use).
// Every login succeeds and receives the VPN configuration given by the
// --vpn-* options. Prints "listening on HOST:PORT" once serving, and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "test_backend.h"
#include "test_files.h"

namespace {

using quorvel::testing::Answer;
using quorvel::testing::readFile;
namespace sdk = quorvel::rpc::sdk;

[[noreturn]] void usage() {
  std::cerr << "usage: quorvel-test-backend --pki-dir DIR [--listen HOST:PORT] [--vpn-server "
               "ENTRY]... [--vpn-dev DEV] [--vpn-ca FILE] [--vpn-cert FILE] [--vpn-key FILE] "
               "[--vpn-raw LINE]... [--auth-type N] [--totp-required] [--openvpn-binary FILE]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pkiDir;
  std::string listen = "127.0.0.1:0";
  std::string openvpnBinary;
  sdk::ServiceDesc desc = quorvel::testing::defaultServiceDesc();
  sdk::ConfigResponse configResponse;
  configResponse.set_status_code(1300);
  sdk::Config* config = configResponse.mutable_config();

  try {
    for (int i = 1; i < argc; ++i) {
      std::string flag = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) usage();
        return argv[++i];
      };
      if (flag == "--pki-dir") pkiDir = value();
      else if (flag == "--listen") listen = value();
      else if (flag == "--vpn-server") config->add_server(value());
      else if (flag == "--vpn-dev") config->set_dev(value());
      else if (flag == "--vpn-ca") config->set_ca(readFile(value()));
      else if (flag == "--vpn-cert") config->set_cert(readFile(value()));
      else if (flag == "--vpn-key") config->set_key(readFile(value()));
      else if (flag == "--vpn-raw") config->add_rawconfigs(value());
      else if (flag == "--auth-type") desc.set_auth_type(static_cast<sdk::AuthType>(std::stoi(value())));
      else if (flag == "--totp-required") desc.set_totp_enabled(true);
      else if (flag == "--openvpn-binary") openvpnBinary = value();
      else usage();
    }
    if (pkiDir.empty()) usage();

    // Block the stop signals before gRPC starts its threads, so that only
    // sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    quorvel::testing::TestBackend backend(quorvel::testing::TestPki::generate(), listen);
    backend.answerGetServiceDesc(Answer<sdk::ServiceDesc>::replying(desc));
    backend.answerRequireConfig(Answer<sdk::ConfigResponse>::replying(configResponse));

    const auto& pki = backend.pki();
    quorvel::testing::writeFile(pkiDir + "/ca.pem", pki.ca.certPem);
    quorvel::testing::writeFile(pkiDir + "/client.pem", pki.client.certPem);
    quorvel::testing::writeFile(pkiDir + "/client.key", pki.client.keyPem);
    quorvel::testing::writeFile(
        pkiDir + "/backend.conf",
        "# SDK settings for this test backend\n"
        "ca_file = " +
            pkiDir +
            "/ca.pem\n"
            "cert_file = " +
            pkiDir +
            "/client.pem\n"
            "key_file = " +
            pkiDir +
            "/client.key\n"
            "target_name = " +
            pki.serverName + "\n" +
            (openvpnBinary.empty() ? "" : "openvpn_binary = " + openvpnBinary + "\n"));

    std::cout << "listening on " << backend.address() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "quorvel-test-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
