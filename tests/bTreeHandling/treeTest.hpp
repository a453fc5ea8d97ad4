#pragma once
// Helpers for the key store's tests: keys, revisions with fixed metadata, documents and the
// captured log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json/canonical.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"
#include "tests/serdeHandling/storeSettings.hpp"

namespace treeTest {

// A key with a chosen ID, for trees of a wanted shape.
class fixedKey final : public keyNameHandling::IHandelWithIds {
  public:
    fixedKey(std::int64_t id, std::string name) : id_(id), name_(std::move(name)) {}
    const std::string& GetKeyStrName() const override { return name_; }
    std::int64_t GetNodeID() const override { return id_; }

  private:
    std::int64_t id_;
    std::string name_;
};

inline keyNameHandling::keyContext Key(const std::string& name) {
    auto [context, error] = keyNameHandling::NewKeyContext(name);
    EXPECT_FALSE(error) << name;
    return context;
}

// 1970-01-01T01:00:00.3889558+01:00
inline platform::text::Time FixedTime() {
    return platform::text::Time{0, 388955800, 60};
}

inline bTreeHandling::DataModel Revision(const std::string& body,
                                         const std::string& remoteAddr = "10.0.0.1:4242") {
    const auto canonical = platform::json::Canonicalise(body);
    EXPECT_FALSE(canonical.error) << body;
    return bTreeHandling::NewDataModel(bTreeHandling::MetaData{remoteAddr, FixedTime()},
                                       canonical.bytes);
}

// A node document with one revision per entry of `data`.
inline std::string Document(std::int64_t id, const std::string& name,
                            const std::vector<std::string>& data) {
    std::string revisions;
    for (std::size_t i = 0; i < data.size(); ++i) {
        fmt::format_to(std::back_inserter(revisions),
                       R"({}{{"rev_nbr":{},"meta_header":{{"remote_addr":"0.0.0.0:65535",)"
                       R"("created_at":"1970-01-01T00:00:00.3889558+01:00"}},"data":{}}})",
                       i == 0 ? "" : ",", i, data[i]);
    }
    return fmt::format(R"({{"node_id":{},"orig_key_name":"{}","data_container":[{}]}})", id, name,
                       revisions);
}

// What the call wrote to standard error, where the logger writes before it is set up.
inline std::string CapturedLog(const std::function<void()>& call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
}

// Position of a log message in the captured text, in either log layout (quoted or plain).
inline std::size_t LogPosition(const std::string& log, const std::string& message) {
    std::string quoted;
    for (const char c : message) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    const std::size_t at = log.find(quoted);
    return at != std::string::npos ? at : log.find(message);
}

inline bool Logged(const std::string& log, const std::string& message) {
    return LogPosition(log, message) != std::string::npos;
}

}  // namespace treeTest
