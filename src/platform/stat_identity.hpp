#pragma once
// Inside the platform layer only: a file identity from the system's file
// status record.

#include <sys/stat.h>

#include "platform/fs.hpp"

namespace platform {

FileIdentity identity_of(const struct stat& st);

}  // namespace platform
