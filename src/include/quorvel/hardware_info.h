// The hardware description a login sends to the backend.
#ifndef QUORVEL_HARDWARE_INFO_H_
#define QUORVEL_HARDWARE_INFO_H_

#include <string>

#include "quorvel/export.h"

class QUORVEL_SDK2_EXPORT HardwareInfo {
 public:
  // Gathers nothing: `description` stays empty.
  HardwareInfo();

  std::string description;
};

#endif  // QUORVEL_HARDWARE_INFO_H_
