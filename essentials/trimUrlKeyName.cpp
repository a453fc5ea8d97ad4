/*
 * Two searches for "/" locate the element and two cuts end it, without copying.
 */
#include "essentials/trimUrlKeyName.hpp"

namespace essentials {

std::string_view CutKeyFromURL(std::string_view rawTarget) {
    const std::size_t firstSlash = rawTarget.find('/');
    if (firstSlash == std::string_view::npos) {
        return {};
    }
    const std::size_t secondSlash = rawTarget.find('/', firstSlash + 1);
    if (secondSlash == std::string_view::npos) {
        return {};
    }
    std::string_view element = rawTarget.substr(secondSlash + 1);
    element = element.substr(0, element.find('/'));
    // A missing delimiter gives npos, which substr takes as the end: "/get/k1?x=2" yields "k1".
    return element.substr(0, element.find('?'));
}

}  // namespace essentials
