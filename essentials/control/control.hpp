#pragma once
// Control values shared by the error reply and the storage driver factory.
#include <cstdint>

namespace essentials {

enum class Control : std::uint8_t {
    PanicAfterReply = 0,   // the error reply aborts its caller with an exception
    ReturnAfterReply = 1,  // the error reply returns true to its caller
    ActionSave = 2,        // the driver factory hands out the save operation
    ActionDelete = 3,      // the driver factory hands out the remove operation
};

}  // namespace essentials
