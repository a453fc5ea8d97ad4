#pragma once
// What a failed sync that a reply waits on means: the end of the process. After a failed
// fsync/fdatasync the kernel may have dropped the pages it could not write, so neither a retry nor
// an error reply would be true: the outcome of the writes before it is unknown. The waiting
// requests get no reply (their connections close with the process), and the next start replays
// what is on disk, so that from then on the store serves either the whole change or none of it.
// Background saves that keep their records and write a new file on retry do not come here.
#include <string_view>

#include "platform/process/error.hpp"

namespace serdeHandling {

// Logs fatal "A sync of the storage failed, the server stops -> (<failure>)", the failure naming
// the file and the system's reason, and ends the process with status 1. Only the first caller
// logs; any later one waits for the end of the process, so that nothing it guards goes on.
[[noreturn]] void StopAfterFailedSync(std::string_view failure);

// StopAfterFailedSync when the sync failed.
void RequireSynced(const platform::Error& failure);

}  // namespace serdeHandling
