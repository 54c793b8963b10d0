// Free space on the volume of a host path.
#pragma once

#include <cstdint>

#include "platform/host_path.h"

namespace platform {

// Bytes available to this process on the volume that holds path, or, while
// path does not exist, its nearest existing ancestor. False with errno.
bool FreeBytes(const HostPath& path, uint64_t* bytes);

}  // namespace platform
