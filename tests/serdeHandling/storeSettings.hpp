#pragma once
// Test helpers for code that stores nodes: the process-wide settings pointed at a storage
// directory and driver, and a temporary directory per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "utils/configMap/configMap.hpp"

namespace storeTest {

// Rewrites the settings file of this test process and reloads it; the first call loads it.
inline void UseSettings(const std::string& storageTarget, const std::string& serdeDriver) {
    // The directory goes when the test process ends.
    static const struct settingsDir {
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tessaran_store_settings_" + std::to_string(::getpid()));
        settingsDir() { std::filesystem::create_directories(dir); }
        ~settingsDir() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } settings;
    static const std::filesystem::path file = settings.dir / "tessaran.conf";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "storage_target = " << storageTarget << "\nserde_driver = " << serdeDriver << "\n";
    }
    static const bool loaded = [] {
        configMap::Settings(file.string());
        return true;
    }();
    (void)loaded;
    ASSERT_FALSE(configMap::configurations.UpdateConfig());
}

// A fresh directory for one test, removed with everything in it afterwards; the settings point
// the file-system driver at it.
class StoreDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("tessaran_store_" + std::to_string(::getpid()) + "_" + info->test_suite_name() +
                "_" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        UseSettings(dir_.string(), "filesystem");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string pathOf(std::int64_t nodeID) const {
        return (dir_ / (std::to_string(nodeID) + ".json")).string();
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void writeFile(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path dir_;
};

}  // namespace storeTest
