/*
 * Defines HardwareInfo's constructor, which leaves description empty.
 */
#include "quorvel/hardware_info.h"

HardwareInfo::HardwareInfo() = default;
