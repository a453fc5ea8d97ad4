#pragma once
// How the `postgres` driver rides out a failover of the database: a statement that failed because
// the connection was lost, the server was shutting down or in recovery, or the server it reached
// is read-only (a demoted primary) is tried again on a new connection, which libpq makes through
// the connection string's hosts, until `postgres_failover_wait_millsec` has passed since the
// database became unreachable: requests that come during a failover wait for its end, those that
// come later in a long outage get their answer after one try, so that the waiting ones never pile
// up on the handler threads. Whether the failed statement may still have taken effect decides what
// the caller may try again. The last outcome of every statement also tells whether the database is
// reachable now, for /health.
#include <chrono>

#include "tessaran_utils/serdeHandling/postgresConnection.hpp"

namespace serdeHandling {

// SQLSTATEs a failover brings: the server is read-only now, is shutting down or restarting after
// a crash, or does not take connections yet.
inline constexpr std::string_view kReadOnlyTransaction = "25006";
inline constexpr std::string_view kAdminShutdown = "57P01";
inline constexpr std::string_view kCrashShutdown = "57P02";
inline constexpr std::string_view kCannotConnectNow = "57P03";

enum class failoverKind : std::uint8_t {
    none,        // an answer of a working database: success or a refusal of its own
    noEffect,    // not sent, or refused before it ran: safe to run again
    mayHaveRun,  // sent, and the connection went away before the answer: the outcome is unknown
};
failoverKind FailoverKindOf(const sqlOutcome& outcome);

// The time a caller goes on trying: `wait` from now, or from the moment the database became
// unreachable when it is unreachable now; zero tries once, as without failover.
class failoverDeadline {
  public:
    using clock = std::chrono::steady_clock;
    explicit failoverDeadline(std::chrono::milliseconds wait);
    // Waits a little before the next try (longer after each); false when the wait is spent.
    bool PauseBeforeRetry();

  private:
    clock::time_point until_;
    std::chrono::milliseconds pause_;
};

// Records whether the last statement found the database reachable.
void NoteStoreOutcome(const sqlOutcome& outcome);
bool PostgresUnreachable();

}  // namespace serdeHandling
