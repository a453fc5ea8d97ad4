#pragma once
// Storage driver selection: hands out the save, remove and load operations of the storage
// system named by the setting `serde_driver`, read anew at every call. Nodes are seen only
// through IHandelSerialization; their documents are written as they are.
#include <cstdint>
#include <string>

#include "essentials/control/control.hpp"
#include "platform/process/error.hpp"

namespace serdeHandling {

class IHandelSerialization {
  public:
    virtual ~IHandelSerialization() = default;
    virtual std::int64_t GetNodeID() const = 0;
    // The node's complete stored document.
    virtual std::string Marshal() const = 0;
};

// Stores or removes one node; the error is empty on success.
using DriverOperation = platform::Error (*)(const IHandelSerialization& node);
// The complete stored document of a node.
using LoaderOperation = std::string (*)(std::int64_t nodeID);

// ActionDelete selects removal, every other value saving. Raises platform::process::Panic for a
// refused or unknown driver name.
DriverOperation DriverFactory(essentials::Control action);
LoaderOperation LoaderFactory();

}  // namespace serdeHandling
