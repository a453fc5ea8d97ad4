// vendrik: writes a chosen number of synthetic node files into the server's storage directory.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "platform/process/process.hpp"
#include "platform/text/duration.hpp"
#include "vendrik/generator/jsonObjGenerator.hpp"
#include "vendrik/utils/cmdParser.hpp"

namespace {

constexpr char kSummary[] =
    "{} generic JSON objects were generated in {} and stored in path -> {}\n";
constexpr int kExitWriteFailed = 1;

struct RunTally {
    std::int64_t objCounter = 0;  // the next object number
    std::int64_t written = 0;     // objects whose file was written
};

void objectStep(const utils::CmdController& cmd, utils::ParaController& synchronizer,
                RunTally& tally) {
    synchronizer.Wg.Add(1);
    generator::JObjGenerator worker =
        generator::NewWorker(tally.objCounter, cmd.GetTargetRef(), synchronizer);
    if (worker.WriteIntoTarget()) {
        ++tally.written;
    }
    ++tally.objCounter;
}

void runBatch(std::int64_t size, const utils::CmdController& cmd,
              utils::ParaController& synchronizer, RunTally& tally) {
    for (std::int64_t innerIdx = 0; innerIdx < size; ++innerIdx) {
        objectStep(cmd, synchronizer, tally);
    }
    synchronizer.Wg.Wait();
}

// Failed writes are reported one by one and not counted; any of them makes the status 1.
int run() {
    const utils::CmdController cmd = utils::NewCmdController();
    utils::ParaController synchronizer;
    const utils::BatchPlan plan = utils::PlanBatches(cmd.GetObjects());

    const auto start = std::chrono::steady_clock::now();
    RunTally tally;
    for (std::int64_t outerIdx = 0; outerIdx < plan.outerLoops; ++outerIdx) {
        runBatch(plan.chunkSize, cmd, synchronizer, tally);
    }
    if (plan.rest > 0) {
        runBatch(plan.rest, cmd, synchronizer, tally);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;

    platform::process::WriteStdout(fmt::format(
        kSummary, tally.written, platform::text::FormatDuration(elapsed), cmd.GetTargetRef()));
    return tally.written == tally.objCounter ? 0 : kExitWriteFailed;
}

}  // namespace

int main(int argc, char** argv) {
    platform::process::SetCommandLine(argc, argv);
    platform::process::InstallUncaughtPolicy();
    int status = 0;
    platform::process::Guarded([&status] { status = run(); });
    platform::process::Exit(status);
}
