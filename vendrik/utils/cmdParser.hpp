#pragma once
// The injector's command line (target directory and object count), the plan that splits a run
// into batches of at most 10000 objects, and the synchroniser the generated objects report to.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/process/process.hpp"

namespace utils {

class CmdController {
  public:
    std::int64_t GetObjects() const { return *objects_; }
    const std::string& GetTargetRef() const { return *target_; }

  private:
    friend CmdController NewCmdController();
    CmdController(std::shared_ptr<std::string> target, std::shared_ptr<std::int64_t> objects);

    std::shared_ptr<std::string> target_;
    std::shared_ptr<std::int64_t> objects_;
};

// Defines -target and -objects and parses the process's recorded command line; a malformed
// command line or a help request ends the process with status 2.
CmdController NewCmdController();

// Raised once per object before it is written and lowered when its write is done.
struct ParaController {
    platform::process::WaitGroup Wg;
};

inline constexpr std::int64_t kChunkSize = 10000;

// outerLoops batches of chunkSize objects, then one batch of rest objects when rest > 0.
struct BatchPlan {
    std::int64_t outerLoops;
    std::int64_t chunkSize;
    std::int64_t rest;
};

BatchPlan PlanBatches(std::int64_t objects);

}  // namespace utils
