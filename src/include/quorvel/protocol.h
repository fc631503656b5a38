// The backend protocol's generated message classes, client stub and server
// base, as exported by the library. Include this rather than the generated
// headers themselves: it supplies the export macro they are written with.
#ifndef QUORVEL_PROTOCOL_H_
#define QUORVEL_PROTOCOL_H_

#include "quorvel/export.h"
#include "sdk/quorvel-sdk.grpc.pb.h"
#include "sdk/quorvel-sdk.pb.h"

#endif  // QUORVEL_PROTOCOL_H_
