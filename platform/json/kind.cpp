/*
 * Turns a Kind into an English phrase, with its article except for null, and falls back to a
 * general phrase for values outside the enumeration.
 */
#include "platform/json/kind.hpp"

namespace platform::json {

std::string_view KindName(Kind kind) {
    switch (kind) {
        case Kind::kNull:
            return "null";
        case Kind::kBool:
            return "a boolean";
        case Kind::kNumber:
            return "a number";
        case Kind::kString:
            return "a string";
        case Kind::kArray:
            return "an array";
        case Kind::kObject:
            return "an object";
    }
    return "an unknown value";
}

}  // namespace platform::json
