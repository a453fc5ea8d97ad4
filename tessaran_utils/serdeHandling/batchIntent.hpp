#pragma once
// Batches in the storage directory without the journal. A batch first writes its changes as one
// journal record into a journal file of its own (the intent), synced with its name, and only then
// rewrites the node files, each synced; once they all hold the batch the intent is removed and
// that removal synced. A batch in flight is thus either wholly before its node files (a torn
// intent, dropped by the next start's replay) or wholly in its intent, which the replay rolls
// forward over whatever node files it had reached; at rest the directory holds only node files.
// This holds with `storage_sync` and without: a batch syncs its own files in both modes.
// A node file that cannot be written makes the batch put back the node files it had rewritten,
// and remove its intent: nothing of the batch stays. When putting back fails the process stops
// (fatal), and the next start rolls the intent forward.
#include <vector>

#include "platform/process/error.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"

namespace serdeHandling {

[[nodiscard]] platform::Error saveBatchToFileSystem(
    const std::vector<const IHandelSerialization*>& nodes);

}  // namespace serdeHandling
