#pragma once
// The settings file: `key = value` lines read into an immutable map that is replaced whole on
// every load, with typed accessors that never lock. The process-wide instance is
// `configurations`; the free functions work on it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/configPoller/configPoller.hpp"

namespace configMap {

struct transparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};
using contentMap = std::unordered_map<std::string, std::string, transparentHash, std::equal_to<>>;

class settings final : public configPoller::IUpdateConfig {
  public:
    // The first call loads the file at path; later calls do nothing.
    void Load(const std::string& path);

    std::string GetStringOf(std::string_view search) const;
    std::int32_t GetInt32Of(std::string_view search) const;
    bool GetBoolOf(std::string_view search) const;

    platform::digest::Md5Sum GetMd5Sum() override;
    [[nodiscard]] platform::Error UpdateConfig() override;

  private:
    void loadContent();

    std::mutex synchronous_;
    bool isLoaded_ = false;
    // The published map. Replaced maps are kept (under synchronous_) rather than freed, so a
    // reader never needs a reference count: std::atomic<std::shared_ptr> of GCC 12 releases its
    // internal lock too weakly for a reader racing a reload.
    std::atomic<const contentMap*> content_{nullptr};
    std::vector<std::unique_ptr<const contentMap>> loaded_;
    std::string fullFilePath_;
};

extern settings configurations;

void Settings(const std::string& path);
std::string GetStringOf(std::string_view search);
std::int32_t GetInt32Of(std::string_view search);
bool GetBoolOf(std::string_view search);

// The settings of a file's text: one `key = value` per line, the last of a key winning.
contentMap ParseSettings(std::string_view text);

// Piece number pos of a settings line split at "=", with blanks removed from both ends.
std::string trimAndConvToSting(std::string_view name, std::size_t pos);

}  // namespace configMap
