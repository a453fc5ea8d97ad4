/*
 * Reads the run's settings from the recorded command line and works out how the objects are split
 * into batches. The flag values are held through shared pointers that the flag set fills while
 * parsing and the controller then keeps.
 */
#include "vendrik/utils/cmdParser.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/flag/flag.hpp"

namespace utils {
namespace {

constexpr char kTargetName[] = "target";
constexpr char kTargetDefault[] = "/home/tessaran/tessaran/warehouse";
constexpr char kTargetUsage[] = "The path to the warehouse folder";
constexpr char kObjectsName[] = "objects";
constexpr std::int64_t kObjectsDefault = 1;
constexpr char kObjectsUsage[] = "How many json objects should be generated";

}  // namespace

CmdController::CmdController(std::shared_ptr<std::string> target,
                             std::shared_ptr<std::int64_t> objects)
    : target_(std::move(target)), objects_(std::move(objects)) {}

CmdController NewCmdController() {
    const std::vector<std::string>& commandLine = platform::process::CommandLine();
    platform::flag::FlagSet flags(commandLine.empty() ? std::string() : commandLine.front());
    auto target = flags.String(kTargetName, kTargetDefault, kTargetUsage);
    auto objects = flags.Int64(kObjectsName, kObjectsDefault, kObjectsUsage);
    // The first element is the program name, so parsing starts at the second; an empty command
    // line leaves both defaults in place.
    if (!commandLine.empty()) {
        flags.ParseOrExit({commandLine.begin() + 1, commandLine.end()});
    }
    return CmdController(std::move(target), std::move(objects));
}

BatchPlan PlanBatches(std::int64_t objects) {
    // 10000 gives {1, 10000, 0} and 25000 gives {2, 10000, 5000}.
    if (objects > kChunkSize - 1) {
        return {objects / kChunkSize, kChunkSize, objects % kChunkSize};
    }
    // Smaller counts form a single batch; zero or less passes through as its size, and the
    // caller's loop then runs no times.
    return {1, objects, 0};
}

}  // namespace utils
