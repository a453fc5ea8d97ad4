#pragma once
// Sleeping on a 32-bit atomic word until another thread changes it, with no spinning first
// (std::atomic::wait spins and yields before it sleeps, which takes the CPU from the thread
// being waited for when many threads wait on few CPUs). Linux futexes, private to the process.
#include <atomic>
#include <cstdint>

namespace platform::process {

// Sleeps unless the word no longer holds `seen`; may also return without a change (a signal, a
// wake-up meant for an earlier state), so the caller looks at the word again.
void SleepWhile(const std::atomic<std::uint32_t>& word, std::uint32_t seen);
// Wakes up to `sleepers` threads asleep on the word.
void WakeSleepers(const std::atomic<std::uint32_t>& word, int sleepers);
void WakeAllSleepers(const std::atomic<std::uint32_t>& word);

}  // namespace platform::process
