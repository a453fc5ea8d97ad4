/*
 * Reads and checks the compaction settings and holds the options in force for the process. Reading
 * does not install them: the result has to be passed on to be used, and until then the defaults
 * apply. The held object has no lock, so it must be set before other threads read it.
 */
#include "tessaran_utils/bTreeHandling/compaction.hpp"

#include <fmt/format.h>

#include <string_view>

#include "platform/process/panic.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "utils/configMap/configMap.hpp"

namespace bTreeHandling {
namespace {

constexpr std::string_view kKeepSetting = "revisions_keep";
constexpr std::string_view kApiSetting = "api_path";
constexpr const char* kBadKeep = "revisions_keep must be a positive number of revisions -> {}";
constexpr const char* kKeepWithDatabase = "revisions_keep is not offered with the postgres driver";

compactionOptions inForce;

}  // namespace

compactionOptions ReadCompactionOptions() {
    compactionOptions options;
    // Tests the text first, so that an absent setting keeps everything while an explicit 0 is
    // refused.
    if (!configMap::GetStringOf(kKeepSetting).empty()) {
        const std::int32_t keep = configMap::GetInt32Of(kKeepSetting);
        if (keep <= 0) {
            throw platform::process::Panic(fmt::format(kBadKeep, keep));
        }
        if (serdeHandling::DatabaseStore()) {
            throw platform::process::Panic(kKeepWithDatabase);
        }
        options.keep = keep;
    }
    // Either setting is enough: with no limit on revisions but an API path set, numbers are still
    // taken from the files.
    options.numbersFromFiles = options.keep > 0 || !configMap::GetStringOf(kApiSetting).empty();
    return options;
}

void UseCompactionOptions(compactionOptions options) {
    inForce = options;
}

const compactionOptions& CompactionOptions() {
    return inForce;
}

}  // namespace bTreeHandling
