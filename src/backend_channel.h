// The mutual-TLS gRPC channel to the backend.
#ifndef QUORVEL_SRC_BACKEND_CHANNEL_H_
#define QUORVEL_SRC_BACKEND_CHANNEL_H_

#include <grpcpp/channel.h>

#include <memory>
#include <optional>
#include <string>

#include "quorvel/client.h"

namespace quorvel {

// A channel to `remote` with the credentials of `tls`, or of the
// installation's settings when `tls` is absent. Does not connect. Throws
// std::runtime_error naming the settings file and the item when the
// installation's material is needed and cannot be read.
std::shared_ptr<grpc::Channel> MakeBackendChannel(const std::string& remote,
                                                  const std::optional<BackendTLS>& tls);

// The installation's TLS target name; empty when the settings do not give one.
std::string installationTargetName();

}  // namespace quorvel

#endif  // QUORVEL_SRC_BACKEND_CHANNEL_H_
