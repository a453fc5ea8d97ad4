/*
 * Loads a settings file into a map and answers typed lookups from it. Load and UpdateConfig both
 * go through loadContent, which reads the file, parses it with ParseSettings and publishes the new
 * map through an atomic pointer; the getters read whichever map is current. A missing key reads as
 * an empty string.
 */
#include "utils/configMap/configMap.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "platform/text/text.hpp"

namespace configMap {
namespace {

constexpr const char* kNeedPath = "Need a path to a configuration file";
constexpr const char* kCannotRead = "Cannot read file";
constexpr const char* kNotInt32 = "Cannot convert to INT32 -> {}";
constexpr const char* kNotBool = "Cannot convert to Bool -> {}";
constexpr const char* kUpdated =
    "The configuration has been updated for the following config file -> ({})";

// Spellings are matched exactly: "yes" or "tRUE" is in neither list, and nor is the empty string
// of a missing key, so GetBoolOf throws for them.
constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    // Text of spaces alone has to leave here, because substr throws when its start is npos.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

void parseLine(std::string line, contentMap& map) {
    // Tabs go everywhere in the line, even inside a value, which is why trimBlanks only looks for
    // spaces.
    std::erase(line, '\t');
    std::string_view text(line);
    // A # starts a comment wherever it stands, so a value cannot contain one. Without one, find
    // gives npos and the whole line is kept.
    text = text.substr(0, text.find('#'));
    if (text.find('=') == std::string_view::npos) {
        return;
    }
    // Only the first two pieces count: "a = b=c" stores "b" under "a".
    map.insert_or_assign(trimAndConvToSting(text, 0), trimAndConvToSting(text, 1));
}

}  // namespace

settings configurations;

contentMap ParseSettings(std::string_view text) {
    contentMap map;
    std::size_t start = 0;
    // The index runs one past the end so that a last line without a line feed is parsed too. A
    // "\r\n" pair yields an extra empty line, which parseLine skips.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r') {
            continue;
        }
        parseLine(platform::text::Latin1ToUtf8(text.substr(start, i - start)), map);
        start = i + 1;
    }
    return map;
}

std::string trimAndConvToSting(std::string_view name, std::size_t pos) {
    for (std::size_t i = 0; i < pos; ++i) {
        const auto cut = name.find('=');
        // Asking for a piece beyond the last gives an empty string, as for pos 2 of "a=b".
        name = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
    }
    return std::string(trimBlanks(name.substr(0, name.find('='))));
}

void settings::Load(const std::string& path) {
    if (isLoaded_) {
        return;
    }
    if (path.empty()) {
        throw platform::process::Panic(kNeedPath);
    }
    fullFilePath_ = path;
    loadContent();
    // Set last, so that a load that throws can be tried again by a later call.
    isLoaded_ = true;
}

void settings::loadContent() {
    std::lock_guard lock(synchronous_);
    platform::fs::FileContent file = platform::fs::ReadWholeFile(fullFilePath_);
    if (file.error) {
        // Thrown before anything is published, so after a failed reload the getters keep answering
        // from the previous map.
        throw platform::process::Panic(kCannotRead, *file.error);
    }
    loaded_.push_back(std::make_unique<const contentMap>(ParseSettings(file.bytes)));
    // The release store pairs with the acquire load in GetStringOf: a reader that sees the pointer
    // also sees the filled map.
    content_.store(loaded_.back().get(), std::memory_order_release);
}

std::string settings::GetStringOf(std::string_view search) const {
    const contentMap* map = content_.load(std::memory_order_acquire);
    if (map == nullptr) {
        return {};
    }
    const auto found = map->find(search);
    return found == map->end() ? std::string() : found->second;
}

std::int32_t settings::GetInt32Of(std::string_view search) const {
    const std::string value = GetStringOf(search);
    const auto number = platform::text::ParseInt32(value);
    if (!number) {
        throw platform::process::Panic(fmt::format(kNotInt32, value));
    }
    return *number;
}

bool settings::GetBoolOf(std::string_view search) const {
    const std::string value = GetStringOf(search);
    if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end()) {
        return true;
    }
    if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end()) {
        return false;
    }
    throw platform::process::Panic(fmt::format(kNotBool, value));
}

platform::digest::Md5Sum settings::GetMd5Sum() {
    const platform::fs::FileContent file = platform::fs::ReadWholeFile(fullFilePath_);
    if (file.error) {
        throw platform::process::Panic(kCannotRead, *file.error);
    }
    return platform::digest::Md5(file.bytes);
}

platform::Error settings::UpdateConfig() {
    // An unreadable file leaves here as a Panic, not as a returned error.
    loadContent();
    platform::logging::Infof(kUpdated, fullFilePath_);
    return std::nullopt;
}

void Settings(const std::string& path) {
    configurations.Load(path);
}

std::string GetStringOf(std::string_view search) {
    return configurations.GetStringOf(search);
}

std::int32_t GetInt32Of(std::string_view search) {
    return configurations.GetInt32Of(search);
}

bool GetBoolOf(std::string_view search) {
    return configurations.GetBoolOf(search);
}

}  // namespace configMap
