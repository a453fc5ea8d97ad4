#pragma once
// Process policy: how an uncaught exception ends the process, how tasks are started, how the
// process ends (with the hooks that must run first), and the wait group that tasks synchronise on.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::process {

inline constexpr int kExitUncaught = 2;

// Writes the text straight to standard output or standard error in one write, unbuffered, so
// that lines of different tasks and of the logger never interleave or reorder.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Ends the process at once with the status: runs the exit hooks, flushes the standard streams and
// ends without running a static destructor while other threads may still be working. When
// several threads end the process at once, the later ones wait for the hooks of the first; a
// hook that ends the process itself skips the remaining hooks.
[[noreturn]] void Exit(int status);

// Run by Exit, the latest registered first, on the thread that ends the process. A hook must
// finish in bounded time, as the process cannot end before it returns.
using ExitHook = void (*)() noexcept;

// Registers a hook for Exit; callable from any thread. At most kMaxExitHooks can be registered;
// one more throws std::length_error.
inline constexpr std::size_t kMaxExitHooks = 8;
void AtExit(ExitHook hook);

// Reports an exception nobody caught (its text on standard error) and ends with status 2.
[[noreturn]] void DieUncaught(const std::exception_ptr& error);

// The process's command line, recorded once by the entry point before any task starts, so that
// units which parse it need no arguments passed down.
void SetCommandLine(int argc, const char* const* argv);
const std::vector<std::string>& CommandLine();

// Installs the uncaught-exception policy for std::terminate; called once at the entry point.
void InstallUncaughtPolicy();

// Runs body and applies the uncaught-exception policy to whatever leaves it.
void Guarded(const std::function<void()>& body);

// Starts a task on a thread of its own under the uncaught-exception policy.
std::thread Spawn(std::function<void()> task);

// Raises the calling thread's nice value by `steps` (at most to 19), so that it gets a CPU only
// after the process's other threads; threads it starts later inherit it. Needs no privilege; a
// failure leaves the thread as it is.
void LowerThisThreadsPriority(int steps);

// A counter that can be raised, lowered and waited on until it is zero.
class WaitGroup {
  public:
    void Add(std::int64_t delta = 1);
    void Done() { Add(-1); }
    void Wait();

  private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::int64_t count_ = 0;
};

}  // namespace platform::process
