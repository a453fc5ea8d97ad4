#pragma once
// Storage driver selection: hands out the save, remove and load operations of the storage
// system named by the setting `serde_driver`, read anew at every call. Nodes are seen only
// through IHandelSerialization; their documents are written as they are.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "essentials/control.hpp"
#include "platform/process/error.hpp"

namespace serdeHandling {

// A node's state as one change left it, kept by the storage journal until the node's file holds
// it; it does not change when the node changes later.
class IStoredState {
  public:
    virtual ~IStoredState() = default;
    virtual std::int64_t GetNodeID() const = 0;
    // The node document; none when the node has no revision list, so it has no file.
    virtual std::optional<std::string> Document() const = 0;
};

// What the storage journal records of one append or clear.
struct nodeChange {
    bool clear = false;
    std::int64_t revNbr = 0;   // append: the new revision's number
    std::string_view keyName;  // the node's stored key name
    std::string revision;      // append: the new revision object as the node document holds it
    std::shared_ptr<const IStoredState> after;
};

class IHandelSerialization {
  public:
    virtual ~IHandelSerialization() = default;
    virtual std::int64_t GetNodeID() const = 0;
    // The node's complete stored document.
    virtual std::string Marshal() const = 0;
    // The change this save or removal stores, for the journal; none from a node that only has
    // its document to give, which the journal then stores as a node file at once.
    virtual std::optional<nodeChange> Change() const { return std::nullopt; }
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
