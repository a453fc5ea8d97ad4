// vendrik: writes a chosen number of synthetic node files into the server's storage directory.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "platform/process/process.hpp"
#include "platform/text/duration.hpp"
#include "vendrik/generator/jsonObjGenerator.hpp"
#include "vendrik/progress/progressLine.hpp"
#include "vendrik/utils/cmdParser.hpp"

namespace {

constexpr char kSummary[] =
    "{} generic JSON objects were generated in {} and stored in path -> {}\n";
constexpr int kExitWriteFailed = 1;

struct RunTally {
    std::int64_t objCounter = 0;  // the next object number
    std::int64_t written = 0;     // objects whose file was written
};

// Only references are held, so a context must not outlive the locals of run() that it points to.
struct RunContext {
    const utils::CmdController& cmd;
    utils::ParaController& synchronizer;
    progress::ProgressLine& line;
};

void objectStep(const RunContext& run, RunTally& tally) {
    run.synchronizer.Wg.Add(1);
    generator::JObjGenerator worker =
        generator::NewWorker(tally.objCounter, run.cmd.GetTargetRef(), run.synchronizer);
    if (worker.WriteIntoTarget()) {
        ++tally.written;
    }
    ++tally.objCounter;
    run.line.Update(tally.objCounter, tally.written);
}

void runBatch(std::int64_t size, const RunContext& run, RunTally& tally) {
    for (std::int64_t innerIdx = 0; innerIdx < size; ++innerIdx) {
        objectStep(run, tally);
    }
    run.synchronizer.Wg.Wait();
}

// Failed writes are reported one by one and not counted; any of them makes the status 1.
int run() {
    const utils::CmdController cmd = utils::NewCmdController();
    utils::ParaController synchronizer;
    const utils::BatchPlan plan = utils::PlanBatches(cmd.GetObjects());

    progress::ProgressLine line(::isatty(STDERR_FILENO) == 1, cmd.GetObjects(),
                                platform::process::WriteStderr);
    const RunContext context{cmd, synchronizer, line};
    const auto start = std::chrono::steady_clock::now();
    RunTally tally;
    for (std::int64_t outerIdx = 0; outerIdx < plan.outerLoops; ++outerIdx) {
        runBatch(plan.chunkSize, context, tally);
    }
    if (plan.rest > 0) {
        runBatch(plan.rest, context, tally);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    line.Finish(tally.objCounter, tally.written);

    platform::process::WriteStdout(fmt::format(
        kSummary, tally.written, platform::text::FormatDuration(elapsed), cmd.GetTargetRef()));
    return tally.written == tally.objCounter ? 0 : kExitWriteFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // The command line has to be recorded before run(), because NewCmdController() reads it back
    // from the process layer.
    platform::process::SetCommandLine(argc, argv);
    platform::process::InstallUncaughtPolicy();
    int status = 0;
    platform::process::Guarded([&status] { status = run(); });
    platform::process::Exit(status);
}
