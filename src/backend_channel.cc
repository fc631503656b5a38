#include "backend_channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <stdexcept>

#include "settings.h"

namespace quorvel {

std::shared_ptr<grpc::Channel> MakeBackendChannel(const std::string& remote,
                                                  const std::optional<BackendTLS>& tls) {
  grpc::ChannelArguments arguments;
  grpc::SslCredentialsOptions options;
  if (tls) {
    options.pem_root_certs = tls->rootCerts;
    options.pem_cert_chain = tls->certChain;
    options.pem_private_key = tls->privateKey;
    arguments.SetSslTargetNameOverride(tls->targetNameOverride);
  } else {
    auto installed = settings::loadBackendCredentials();
    if (!installed) throw std::runtime_error(installed.error());
    options.pem_root_certs = std::move(installed->caCert);
    options.pem_cert_chain = std::move(installed->clientCert);
    options.pem_private_key = std::move(installed->clientKey);
    arguments.SetSslTargetNameOverride(installed->targetName);
  }
  return grpc::CreateCustomChannel(remote, grpc::SslCredentials(options), arguments);
}

std::string installationTargetName() {
  auto installed = settings::Settings::load();
  if (!installed) return {};
  return installed->get("target_name").value_or("");
}

}  // namespace quorvel
