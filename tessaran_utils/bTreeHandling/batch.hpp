#pragma once
// Batches: several puts and clears of several keys applied all or none. Every operation may
// carry a condition on its key's newest revision (the same revisionCondition as a conditional
// write). The batch takes the write locks of all its nodes (in node ID order, so two batches
// never wait for each other crosswise), judges every condition, stores the whole change as one
// unit and only then publishes the new lists, all within one publishing step that readers wait
// out (see batchGate), so no reader ever sees a part of a batch.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/dataModel.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace bTreeHandling {

// The most operations one batch may hold.
inline constexpr std::size_t kMaxBatchOperations = 1000;

struct batchOperation {
    const keyNameHandling::IHandelWithIds* Key = nullptr;  // outlives the call
    bool Clear = false;                                    // false: put Data
    DataModel Data;                                        // put: the new revision
    std::optional<revisionCondition> Condition;            // none: unconditional
};

enum class batchStatus : std::uint8_t {
    kCommitted,    // every operation applied; RevNbrs set
    kRefused,      // an operation's condition refused (Failed, Error: its refusal); nothing applied
    kMissing,      // a clear of a key without revisions (Failed); nothing applied
    kInvalid,      // no operations, too many, or two on one node (Failed: the second); nothing
    kFailed,       // the store refused or failed before anything was durable; nothing applied
    kUnavailable,  // a shared store could not be reached or did not answer (Error says which;
                   // after "did not answer" the batch may still take effect, whole)
    kUnsupported,  // the storage mode offers no batches (Error says why); nothing applied
};

struct batchOutcome {
    batchStatus Status = batchStatus::kCommitted;
    std::size_t Failed = 0;  // index of the operation the status names
    std::string KeyName;     // its key name (as passed in)
    platform::Error Error;
    // kCommitted: per operation, the new revision number of a put, -1 for a clear.
    std::vector<std::int64_t> RevNbrs;
};

// Exact texts of the outcomes that are not the condition's own refusal.
inline constexpr const char* kBatchEmpty = "A batch needs at least one operation";
inline constexpr const char* kBatchTooLarge = "A batch holds at most 1000 operations";
inline constexpr const char* kBatchSameKey = "A batch may name a key once only -> {}";
inline constexpr const char* kBatchNothingToClear = "The key has no revision to clear -> {}";
inline constexpr const char* kBatchStoreFailed =
    "A storage medium error prevented the batch; nothing of it was stored";

// Runs `read` (again, until no batch was published while it ran) for a reader of several keys
// that must see every batch whole or not at all, such as a listing with documents. A read of
// one key needs nothing: it waits out a batch being published.
void ReadConsistently(const std::function<void()>& read);

// Internal to the unit: returns once no batch is publishing its lists (see batch.cpp).
void waitOutBatchPublishing();

}  // namespace bTreeHandling
