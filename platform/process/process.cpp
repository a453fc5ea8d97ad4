/*
 * Gathers the ways the process can end into one path. Exceptions that escape a Guarded body or
 * reach std::terminate go to DieUncaught, which reports them and calls Exit; Exit runs the
 * registered hooks once, flushes and leaves through _exit. The hook table is shared by all threads
 * through atomics alone, while WaitGroup uses an ordinary mutex.
 */
#include "platform/process/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace platform::process {
namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // A write may take just part of the text, so the loop goes on with the rest; any error
        // other than an interruption drops what remains.
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string describe(const std::exception_ptr& error) {
    if (!error) {
        return "terminate called without an active exception";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

constexpr const char* kTooManyExitHooks = "too many exit hooks";

// Lock-free and constant-initialised, so that Exit works whichever locks the thread ending the
// process holds and however early it runs.
struct ExitHooks {
    std::array<std::atomic<ExitHook>, kMaxExitHooks> hooks{};
    std::atomic<std::size_t> count{0};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

constinit ExitHooks exitHooks;
// Set on the thread that runs the hooks, so that a hook calling Exit is told apart from another
// thread doing so.
constinit thread_local bool runsExitHooks = false;

void runExitHooks() {
    ExitHooks& state = exitHooks;
    // The exchange lets exactly one caller through. A later thread waits for the hooks to finish;
    // the hook thread itself must return instead, since it would wait for its own completion
    // forever.
    if (state.started.exchange(true)) {
        if (!runsExitHooks) {
            state.finished.wait(false);
        }
        return;
    }
    runsExitHooks = true;
    // A slot taken by a registration still under way may be empty yet.
    for (std::size_t slot = std::min(state.count.load(), kMaxExitHooks); slot-- > 0;) {
        if (const ExitHook hook = state.hooks[slot].load()) {
            hook();
        }
    }
    state.finished.store(true);
    state.finished.notify_all();
}

std::vector<std::string>& commandLine() {
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
    commandLine().assign(argv, argv + argc);
}

const std::vector<std::string>& CommandLine() {
    return commandLine();
}

void WriteStdout(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

void WriteStderr(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

void AtExit(ExitHook hook) {
    ExitHooks& state = exitHooks;
    // Claims the slot before filling it, so two threads registering together never share one. A
    // failed claim is given back before the throw.
    const std::size_t slot = state.count.fetch_add(1);
    if (slot >= kMaxExitHooks) {
        state.count.fetch_sub(1);
        throw std::length_error(kTooManyExitHooks);
    }
    state.hooks[slot].store(hook);
}

void Exit(int status) {
    runExitHooks();
    std::cout.flush();
    std::cerr.flush();
    // The process ends either way; nobody is left to tell of a failed flush.
    static_cast<void>(std::fflush(nullptr));
    ::_exit(status);
}

void DieUncaught(const std::exception_ptr& error) {
    WriteStderr("panic: " + describe(error) + "\n");
    Exit(kExitUncaught);
}

void InstallUncaughtPolicy() {
    // Terminate can also be reached with no exception in flight; the pointer is then null and
    // describe has a text for that.
    std::set_terminate([] { DieUncaught(std::current_exception()); });
}

void Guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        DieUncaught(std::current_exception());
    }
}

std::thread Spawn(std::function<void()> task) {
    return std::thread([task = std::move(task)] { Guarded(task); });
}

void LowerThisThreadsPriority(int steps) {
    constexpr int kLowestPriority = 19;
    // -1 is also a valid nice value, so errno, cleared beforehand, is what tells a failure apart.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (current == -1 && errno != 0) {
        return;
    }
    const int lowered = std::min(current + steps, kLowestPriority);
    // On Linux the nice value belongs to a thread, so the thread id limits the change to the
    // caller.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowered));
}

void WaitGroup::Add(std::int64_t delta) {
    std::lock_guard lock(mutex_);
    count_ += delta;
    assert(count_ >= 0 && "wait group lowered below zero");
    if (count_ == 0) {
        zero_.notify_all();
    }
}

void WaitGroup::Wait() {
    std::unique_lock lock(mutex_);
    // Returns at once if the count is already zero, so tasks must be added before the wait begins.
    zero_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace platform::process
