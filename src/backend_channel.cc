/*
 * Builds the mutual-TLS gRPC channel to the backend, taking the TLS material from the caller or,
 * when none is given, from the installation's settings. It also reads the installation's target
 * name.
 */
#include "backend_channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <stdexcept>

#include "settings.h"

namespace quorvel {
namespace {

// Moves the loaded credentials into BackendTLS field order (CA, chain, key, target name). A failed
// load throws with the loader's own error text, which reaches MakeBackendChannel's caller.
BackendTLS installedTLS() {
  auto installed = settings::loadBackendCredentials();
  if (!installed) throw std::runtime_error(installed.error());
  return {std::move(installed->caCert), std::move(installed->clientCert), std::move(installed->clientKey),
          std::move(installed->targetName)};
}

}  // namespace

std::shared_ptr<grpc::Channel> MakeBackendChannel(const std::string& remote,
                                                  const std::optional<BackendTLS>& tls) {
  // The settings are read only when the caller passes no TLS block, so a config that carries its
  // own material never needs the settings file.
  const BackendTLS material = tls ? *tls : installedTLS();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = material.rootCerts;
  options.pem_cert_chain = material.certChain;
  options.pem_private_key = material.privateKey;
  grpc::ChannelArguments arguments;
  // The handshake checks the backend's certificate against this name rather than the host part of
  // `remote`.
  arguments.SetSslTargetNameOverride(material.targetNameOverride);
  return grpc::CreateCustomChannel(remote, grpc::SslCredentials(options), arguments);
}

std::string installationTargetName() {
  auto installed = settings::Settings::load();
  // A settings file that cannot be loaded gives the same empty answer as a missing "target_name"
  // key.
  if (!installed) return {};
  return installed->get("target_name").value_or("");
}

}  // namespace quorvel
