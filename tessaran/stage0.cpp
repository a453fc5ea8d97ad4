/*
 * Brings the server up in one fixed sequence and then runs it. The command line yields the path of
 * the settings, which the later steps read through configMap; the logger, storage options, tree,
 * middleware, HTTP instance and shutdown controller follow, each building on process-wide state
 * set up before it. Hence newAppServer has to come before start and wait, whose handle holds
 * nothing itself. Unusable logger settings raise a Panic, while a blank config path ends the
 * process.
 */
#include "tessaran/stage0.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "platform/flag/flag.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "platform/process/process.hpp"
#include "tessaran/stage0_ext1.hpp"
#include "tessaran/stage0_ext2.hpp"
#include "tessaran/stage0_ext3.hpp"
#include "tessaran/stage0_ext4.hpp"
#include "tessaran_utils/bTreeHandling/compaction.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/storageDirectory.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"
#include "utils/configMap/configMap.hpp"
#include "utils/configPoller/configPoller.hpp"

namespace stage0 {
namespace {

// Serves both the registration of the poller and the log message about it, so the two agree.
constexpr int kPollIntervalSeconds = 60;
constexpr int kExitMissingConfig = 255;

constexpr const char* kConfigUsage = "The path to the main configuration file";
constexpr const char* kMissingConfig =
    "Missing path to config file -> -config=<Path to valid config file>\n";
constexpr const char* kPollerStarted =
    "The config poller watches the config file in a separate task (polling interval: {} seconds)";
constexpr const char* kStartProcedure =
    "******************** Initialze start procedure ********************";
constexpr const char* kInitMiddleware = "Initialize Middleware components and final handlers";
constexpr const char* kInitHttp = "Initialize a new HTTP server instance";
constexpr const char* kOnline =
    "Starting HTTP frontend - tessaran is online and listen on http://{}:{}";
constexpr const char* kOnlineTls =
    "Starting HTTP frontend - tessaran is online and listen on https://{}:{}";
constexpr const char* kStopped = "The HTTP component is stopped\n";
constexpr const char* kBadLogLevel = "Cannot convert to log level -> {}";
constexpr const char* kMaxFilesSetting = "log_max_files";
constexpr const char* kNegativeMaxFiles = "Cannot use a negative log_max_files -> {}";

// Absent means info, the threshold the logger always had.
platform::logging::Level logThreshold() {
    const std::string name = configMap::GetStringOf("log_level");
    if (name.empty()) {
        return platform::logging::Level::Info;
    }
    const auto level = platform::logging::ParseThreshold(name);
    if (!level) {
        throw platform::process::Panic(fmt::format(kBadLogLevel, name));
    }
    return *level;
}

// Absent means no bound on the number of backups.
std::int32_t logMaxFiles() {
    // The text is tested first because an absent setting is to mean 0, no bound, and must not
    // reach the integer conversion.
    if (configMap::GetStringOf(kMaxFilesSetting).empty()) {
        return 0;
    }
    const std::int32_t maxFiles = configMap::GetInt32Of(kMaxFilesSetting);
    if (maxFiles < 0) {
        throw platform::process::Panic(fmt::format(kNegativeMaxFiles, maxFiles));
    }
    return maxFiles;
}

// Reads and checks the settings before it touches the logger, so a bad log_level or a negative
// log_max_files throws while the logger is still as it was.
void setUpLogger() {
    std::string filename = configMap::GetStringOf("default_log_file");
    const std::int32_t maxSizeMb = configMap::GetInt32Of("log_max_size_mb");
    const std::int32_t maxAgeDays = configMap::GetInt32Of("log_max_age_days");
    const bool toConsole = configMap::GetBoolOf("log_write_to_console");
    const std::int32_t maxFiles = logMaxFiles();
    const platform::logging::Level threshold = logThreshold();
    if (filename.empty()) {
        const auto& commandLine = platform::process::CommandLine();
        // The conditional makes a temporary string that lives until the call returns, long enough
        // for the view parameter; the result is a string of its own.
        filename = defaultLogFileName(commandLine.empty() ? "" : commandLine.front());
    }
    platform::logging::Setup({std::move(filename), maxSizeMb, maxAgeDays, toConsole, maxFiles});
    platform::logging::SetThreshold(threshold);
}

}  // namespace

std::string pathFromCmd() {
    const auto& commandLine = platform::process::CommandLine();
    platform::flag::FlagSet flags(commandLine.empty() ? "tessaran" : commandLine.front());
    const auto config = flags.String("config", "", kConfigUsage);
    // Drops the program name, the first element; with an empty command line the offset is 0, which
    // keeps the range valid.
    flags.ParseOrExit({commandLine.begin() + (commandLine.empty() ? 0 : 1), commandLine.end()});
    // Catches an empty value and one of blanks only. Any other value is returned unchanged,
    // leading blanks included. The message goes to stdout because the logger is set up only after
    // the settings are loaded.
    if (config->find_first_not_of(' ') == std::string::npos) {
        platform::process::WriteStdout(kMissingConfig);
        platform::process::Exit(kExitMissingConfig);
    }
    return *config;
}

std::string defaultLogFileName(std::string_view programPath) {
    const std::filesystem::path program(programPath);
    std::string name = program.filename().string();
    // Only the last extension goes: "/opt/app/server.v2.bin" gives "/opt/app/logs/server.v2.log".
    // A bare "server" has an empty parent path and gives "logs/server.log", relative to the
    // working directory.
    if (const auto dot = name.rfind('.'); dot != std::string::npos) {
        name.erase(dot);
    }
    return (program.parent_path() / "logs" / (name + ".log")).lexically_normal().string();
}

namespace {

// Whether replies carry entity tags: conditional writes, or the REST interface.
bool handsOutTags() {
    // The text is tested before the conversion, so an absent conditional_writes counts as off.
    const bool conditional = !configMap::GetStringOf("conditional_writes").empty() &&
                             configMap::GetBoolOf("conditional_writes");
    return conditional || !configMap::GetStringOf("api_path").empty();
}

}  // namespace

appServer newAppServer() {
    // Must stay first: the logger, the options and the tag decision below all read these settings.
    configMap::Settings(pathFromCmd());
    configPoller::RegisterReaders(kPollIntervalSeconds, {&configMap::configurations});
    setUpLogger();
    // The poller was registered before the logger existed, so its start is reported only now.
    platform::logging::Infof(kPollerStarted, kPollIntervalSeconds);
    platform::logging::Info(kStartProcedure);
    // Put in place before the storage is locked and loaded; the journal decision further down
    // reads them back through StorageOptions.
    serdeHandling::UseStorageOptions(serdeHandling::ReadStorageOptions());
    bTreeHandling::UseCompactionOptions(bTreeHandling::ReadCompactionOptions());
    bTreeHandling::KeepCreationTimesRising(handsOutTags());
    // Before the loader touches the directory: a second server must not even clean up in it.
    serdeHandling::LockStorage();
    stage0_ext1::initializeBtree();
    // Comes after the tree is built, since loading from a directory replays the records of an
    // existing journal; new recording starts only once those are in the tree.
    if (serdeHandling::StorageOptions().journal) {
        serdeHandling::StartJournal();
    }
    platform::logging::Info(kInitMiddleware);
    stage0_ext2::initializeMiddleware();
    platform::logging::Info(kInitHttp);
    stage0_ext3::initializeHTTPInstance();
    stage0_ext4::startShutdownController();
    return appServer{};
}

void appServer::start() {
    if (stage0_ext3::httpFrontend.tls) {
        platform::logging::Infof(kOnlineTls, configMap::GetStringOf("http_hostname"),
                                 configMap::GetStringOf("http_port"));
    } else {
        platform::logging::Infof(kOnline, configMap::GetStringOf("http_hostname"),
                                 configMap::GetStringOf("http_port"));
    }
    const platform::Error failure = stage0_ext3::httpFrontend.start();
    // Written on either outcome, after a failure as well as after an orderly stop.
    platform::process::WriteStdout(kStopped);
    if (failure) {
        // Goes to stderr before Fatal is called, so the reason shows there whatever the log
        // settings are.
        platform::process::WriteStderr(*failure + "\n");
        platform::logging::Fatal(*failure);
    }
}

void appServer::wait() {
    // Needs the controller that newAppServer started as its last step; before that there is no
    // wait group to rely on.
    stage0_ext4::shutdown->wg.Wait();
}

}  // namespace stage0
