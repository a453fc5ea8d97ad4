#pragma once
// Compact text of a time span for messages and reports: 0s, 1.5µs, 850.25ms, 42.0317s, 1m2.5s,
// 1h0m5s. Below one second a single unit; from one second on hours, minutes and seconds.
#include <chrono>
#include <string>

namespace platform::text {

std::string FormatDuration(std::chrono::nanoseconds span);

}  // namespace platform::text
