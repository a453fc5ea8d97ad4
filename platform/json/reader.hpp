#pragma once
// Reading dynamic values: one JSON value from the start of an input, by the rules of
// Document::Read, as a Value.
#include <cstddef>
#include <string_view>

#include "platform/json/document.hpp"
#include "platform/json/value.hpp"
#include "platform/process/error.hpp"

namespace platform::json {

struct ValueResult {
    Value value;
    std::size_t consumed = 0;  // bytes of input read (Document::Consumed)
    Error error;
};

ValueResult ReadValue(std::string_view input);

// The dynamic value of a node, built without recursion.
Value ToValue(Node node);

}  // namespace platform::json
