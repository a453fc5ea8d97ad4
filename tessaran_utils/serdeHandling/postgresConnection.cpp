/*
 * Runs SQL over libpq without blocking past a set wait, and pools the connections. Each statement
 * goes through receive, which flushes what was sent and then reads all of its results in drain, so
 * the connection is free for the next one. Failures are sorted by what the caller may conclude:
 * `unreached` means the statement never ran, `unanswered` that it may have. A lease from pgPool
 * carries the pool's generation, which giveBack compares before it keeps the connection.
 */
#include "tessaran_utils/serdeHandling/postgresConnection.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <fmt/format.h>

#include "platform/logging/logging.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace serdeHandling {
namespace {

// Bounds only the connections kept idle, not those open at once: Acquire opens a new one whenever
// none is idle.
constexpr std::size_t kIdleKept = 64;
// Type OIDs of the parameters (int8, bytea, int8[]), so that no statement depends on type
// inference.
constexpr Oid kInt8Oid = 20;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8ArrayOid = 1016;
constexpr const char* kDefaultHost = "(local socket)";
constexpr const char* kDefaultDatabase = "(default)";
constexpr const char* kStatementPrefix = "tessaran_";
// The database's own statement time-out answers first; this much later the connection is given
// up as silent.
constexpr auto kAnswerMargin = std::chrono::seconds(1);
// libpq waits at least this long for a connection, whatever connect_timeout says.
constexpr long kLeastConnectSeconds = 2;
// An idle pooled connection to a host that is gone is found within about a minute.
constexpr const char* kKeepaliveIdleSeconds = "30";
constexpr const char* kKeepaliveIntervalSeconds = "10";
constexpr const char* kKeepaliveCount = "3";
constexpr const char* kSetStatementTimeout = "SET statement_timeout = {}";
// The warning PostgreSQL gives (in English messages) when a commit's wait for a synchronous standby
// is cancelled; the commit stands locally. A shutdown's variant ends the connection as well, which
// counts as a lost answer anyway.
constexpr std::string_view kWarningState = "01000";
constexpr std::string_view kCancelledSyncWait = "canceling wait for synchronous replication";
constexpr std::string_view kNoticeLogged = "PostgreSQL notice";

// Parameter arrays in the form PQsendQueryParams takes them.
struct boundParameters {
    explicit boundParameters(const std::vector<sqlParameter>& parameters) {
        for (const sqlParameter& p : parameters) {
            types.push_back(p.isInteger ? kInt8Oid : p.isArray ? kInt8ArrayOid : kByteaOid);
            values.push_back(p.isInteger ? p.integer : p.bytes.data());
            lengths.push_back(p.isInteger ? 8 : static_cast<int>(p.bytes.size()));
            // Arrays go as text, the others in binary. libpq ignores the length of a text value
            // and reads up to its terminating zero, so an array's bytes must end with one.
            formats.push_back(p.isArray ? 0 : 1);
        }
    }
    int Count() const { return static_cast<int>(values.size()); }
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

std::string trimmed(const char* text) {
    std::string out = text == nullptr ? "" : text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Prefers the result's own message and falls back to the connection's when there is no result or
// its message is empty. A missing SQLSTATE stays an empty string, which drain takes as the sign of
// a lost connection. The result is not cleared here.
sqlOutcome failureOf(PGconn* conn, PGresult* result) {
    sqlOutcome outcome;
    const char* state = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
    outcome.sqlState = state == nullptr ? "" : state;
    const char* message = result == nullptr ? nullptr : PQresultErrorMessage(result);
    outcome.error =
        trimmed(message != nullptr && *message != '\0' ? message : PQerrorMessage(conn));
    return outcome;
}

}  // namespace

sqlParameter sqlParameter::Integer(std::int64_t value) {
    sqlParameter p;
    p.isInteger = true;
    // A binary int8 travels with its high byte first, and htonl handles 32 bits, so the halves are
    // converted apart: 258 becomes 00 00 00 00 00 00 01 02.
    const auto bits = static_cast<std::uint64_t>(value);
    const std::uint32_t high = htonl(static_cast<std::uint32_t>(bits >> 32));
    const std::uint32_t low = htonl(static_cast<std::uint32_t>(bits));
    std::memcpy(p.integer, &high, 4);
    std::memcpy(p.integer + 4, &low, 4);
    return p;
}

pgConnection::pgConnection(PGconn* conn, std::chrono::milliseconds answerWait)
    : conn_(conn), answerWait_(answerWait) {
    // libpq keeps this pointer for later notices, so the object must stay at its address as long
    // as the connection is in use.
    PQsetNoticeReceiver(conn_, &pgConnection::onNotice, this);
}

void pgConnection::onNotice(void* self, const PGresult* notice) {
    auto* conn = static_cast<pgConnection*>(self);
    const char* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    if (state != nullptr && message != nullptr && state == kWarningState &&
        std::string_view(message).starts_with(kCancelledSyncWait)) {
        // libpq calls this while results are being read. The flag is all that gets out of here;
        // drain turns it into the statement's outcome.
        conn->unconfirmed_ = true;
    }
    // libpq's own receiver would print it on standard error, past the logger.
    if (platform::logging::Enabled(platform::logging::Level::Debug)) {
        platform::logging::Debug(kNoticeLogged,
                                 platform::logging::Reason{trimmed(PQresultErrorMessage(notice))});
    }
}

sqlOutcome pgConnection::Execute(const char* sql, const std::vector<sqlParameter>& parameters) {
    return run(sql, parameters, nullptr);
}

sqlOutcome pgConnection::Stream(const char* sql, const std::vector<sqlParameter>& parameters,
                                const std::function<void(PGresult* row)>& onRow) {
    return run(sql, parameters, &onRow);
}

sqlOutcome pgConnection::run(const char* sql, const std::vector<sqlParameter>& parameters,
                             const std::function<void(PGresult* row)>* onRow) {
    const boundParameters bound(parameters);
    return receive(
        PQsendQueryParams(conn_, sql, bound.Count(), bound.types.data(), bound.values.data(),
                          bound.lengths.data(), bound.formats.data(), 1),
        onRow);
}

// Only the parameters' types are sent; their values follow with each execution.
sqlOutcome pgConnection::prepare(const std::string& name, const char* sql,
                                 const std::vector<sqlParameter>& parameters) {
    const boundParameters bound(parameters);
    return receive(PQsendPrepare(conn_, name.c_str(), sql, bound.Count(), bound.types.data()),
                   nullptr);
}

sqlOutcome pgConnection::receive(int sent, const std::function<void(PGresult* row)>* onRow) {
    if (sent == 0) {
        // Refused before it went out whole (a connection the database closed while it idled in
        // the pool): the database never ran it.
        sqlOutcome outcome = failureOf(conn_, nullptr);
        outcome.unreached = true;
        return outcome;
    }
    // On a non-blocking connection the send call may have left part of the statement in libpq's
    // buffer, and waiting for an answer before it is out could wait in vain.
    if (!flushed()) {
        return silence();
    }
    // Single-row mode can be chosen only between the send and the first result. When it is
    // refused, the results are still read to the end, or the connection would not take another
    // statement.
    if (onRow != nullptr && PQsetSingleRowMode(conn_) == 0) {
        static_cast<void>(drain(nullptr));
        return sqlOutcome{"single-row mode refused", ""};
    }
    return drain(onRow);
}

// Reads the results of a sent statement to the end; the first failure wins.
sqlOutcome pgConnection::drain(const std::function<void(PGresult* row)>* onRow) {
    sqlOutcome outcome;
    bool failed = false;
    for (;;) {
        if (!awaitResult()) {
            return silence();
        }
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) {
            break;
        }
        const ExecStatusType status = PQresultStatus(result);
        // After a failure, further rows are cleared without reaching the callback. The
        // PGRES_TUPLES_OK that ends a stream matches no branch, so the count of rows stands;
        // without a callback, a query's rows are dropped and not counted.
        if (status == PGRES_SINGLE_TUPLE && onRow != nullptr && !failed) {
            (*onRow)(result);
            ++outcome.rows;
        } else if (status == PGRES_COMMAND_OK && !failed) {
            const char* count = PQcmdTuples(result);
            // The count is text, such as "3" after an update of three rows, and empty for commands
            // that have none, such as SET.
            outcome.rows = *count == '\0' ? 0 : std::strtoll(count, nullptr, 10);
        } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
                   status != PGRES_SINGLE_TUPLE && !failed) {
            outcome = failureOf(conn_, result);
            failed = true;
        }
        PQclear(result);
    }
    // Catches a connection that broke without leaving a failed result behind.
    if (!failed && PQstatus(conn_) != CONNECTION_OK) {
        outcome = failureOf(conn_, nullptr);
        failed = true;
    }
    // The flag is reset even when the statement failed, so a notice never counts against the next
    // one. A commit the database reported as done thus becomes a failure with no SQLSTATE, and so
    // `unanswered`.
    if (std::exchange(unconfirmed_, false) && !failed) {
        outcome = sqlOutcome{std::string(kUnconfirmedCommit), ""};
        failed = true;
    }
    // The database gives every failure of its own a SQLSTATE; without one, the connection was
    // lost under the sent statement.
    outcome.unanswered = failed && outcome.sqlState.empty();
    return outcome;
}

// A wait on the socket: the database may stop sending in the middle of a result.
bool pgConnection::awaitResult() {
    while (PQisBusy(conn_) != 0) {
        pollfd watched{PQsocket(conn_), POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(answerWait_.count()));
        if (ready == 0) {
            return false;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A broken connection: PQgetResult reports why.
        if (ready < 0 || PQconsumeInput(conn_) == 0) {
            return true;
        }
    }
    return true;
}

bool pgConnection::flushed() {
    for (;;) {
        const int pending = PQflush(conn_);
        if (pending <= 0) {
            return true;  // sent, or failed: the results report a failure
        }
        // Input is watched as well: a database that is itself stuck sending may stop reading, and
        // taking in its bytes lets both sides go on. After an interrupted poll the loop just tries
        // the flush again.
        pollfd watched{PQsocket(conn_), POLLIN | POLLOUT, 0};
        const int ready = poll(&watched, 1, static_cast<int>(answerWait_.count()));
        if (ready == 0) {
            return false;
        }
        if (ready > 0 && (watched.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) {
            return true;
        }
    }
}

// The statement may have run or may still be running, so the outcome is `unanswered`, and its
// results stay unread on this connection.
sqlOutcome pgConnection::silence() {
    silent_ = true;
    sqlOutcome outcome{fmt::format(kNoAnswer, answerWait_.count()), ""};
    outcome.unanswered = true;
    return outcome;
}

sqlOutcome pgConnection::Execute(preparedSql statement,
                                 const std::vector<sqlParameter>& parameters) {
    return runPrepared(statement, parameters, nullptr);
}

sqlOutcome pgConnection::Stream(preparedSql statement, const std::vector<sqlParameter>& parameters,
                                const std::function<void(PGresult* row)>& onRow) {
    return runPrepared(statement, parameters, &onRow);
}

// Prepares a statement at its first use on this connection and finds its name in `prepared_`
// afterwards; the database knows such names per connection, so the map cannot be shared. Names are
// numbered by the map's size: tessaran_0, then tessaran_1. A failed prepare adds no entry, so the
// next call prepares again.
sqlOutcome pgConnection::runPrepared(preparedSql statement,
                                     const std::vector<sqlParameter>& parameters,
                                     const std::function<void(PGresult* row)>* onRow) {
    auto found = prepared_.find(statement.sql);
    if (found == prepared_.end()) {
        std::string name = kStatementPrefix + std::to_string(prepared_.size());
        sqlOutcome outcome = prepare(name, statement.sql, parameters);
        if (outcome.error) {
            // The statement itself was never sent.
            outcome.unreached = outcome.unreached || outcome.unanswered;
            outcome.unanswered = false;
            return outcome;
        }
        found = prepared_.emplace(statement.sql, std::move(name)).first;
    }
    const boundParameters bound(parameters);
    return receive(
        PQsendQueryPrepared(conn_, found->second.c_str(), bound.Count(), bound.values.data(),
                            bound.lengths.data(), bound.formats.data(), 1),
        onRow);
}

std::pair<std::unique_ptr<pgPool::lease>, platform::Error> pgPool::Acquire() {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        // The generation is read before connecting, which happens outside the lock so that a slow
        // connect holds up nobody. If a broken connection comes back meanwhile, the new one
        // carries the old number and is not pooled on its return.
        generation = generation_;
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return {std::make_unique<lease>(*this, std::move(conn), generation), std::nullopt};
        }
    }
    auto [conn, error] = connect();
    if (error) {
        return {nullptr, error};
    }
    return {std::make_unique<lease>(*this, std::move(conn), generation), std::nullopt};
}

// The time-outs and keepalives come before the connection string, which may set its own.
std::pair<std::unique_ptr<pgConnection>, platform::Error> pgPool::connect() const {
    // Rounded up to whole seconds: 2500 ms gives 3, while 500 ms gives 1 and is raised to 2.
    const long seconds = std::max(
        kLeastConnectSeconds,
        static_cast<long>(std::chrono::ceil<std::chrono::seconds>(statementTimeout_).count()));
    const std::string connectTimeout = std::to_string(seconds);
    // poll(2) takes an int of milliseconds.
    const auto answerWait = std::min<std::chrono::milliseconds>(
        statementTimeout_ + kAnswerMargin,
        std::chrono::milliseconds(std::numeric_limits<int>::max()));
    const std::string userTimeout = std::to_string(answerWait.count());
    const std::array<const char*, 8> keywords = {
        "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
    const std::array<const char*, 8> values = {connectTimeout.c_str(), "1",
                                               kKeepaliveIdleSeconds,  kKeepaliveIntervalSeconds,
                                               kKeepaliveCount,        userTimeout.c_str(),
                                               conninfo_.c_str(),      nullptr};
    // The final 1 makes libpq expand `dbname` as a whole connection string. Both arrays must keep
    // the same order and end with a null.
    PGconn* raw = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (raw == nullptr) {
        return {nullptr, "out of memory"};
    }
    auto conn = std::make_unique<pgConnection>(raw, answerWait);
    if (PQstatus(raw) != CONNECTION_OK) {
        return {nullptr, trimmed(PQerrorMessage(raw))};
    }
    // Switched on only after the blocking connect. Without it a send could block inside libpq,
    // where the wait of flushed() has no hold.
    if (PQsetnonblocking(raw, 1) != 0) {
        return {nullptr, trimmed(PQerrorMessage(raw))};
    }
    // SET takes no bound parameters, so the number is formatted into the text. A connection that
    // fails here is never handed out, so each lease starts with the time-out set.
    const sqlOutcome set =
        conn->Execute(fmt::format(kSetStatementTimeout, statementTimeout_.count()).c_str(), {});
    if (set.error) {
        return {nullptr, set.error};
    }
    return {std::move(conn), std::nullopt};
}

void pgPool::giveBack(std::unique_ptr<pgConnection> conn, std::uint64_t generation) {
    // Declared before the guard and so destroyed after it: the swapped-out connections are closed
    // with the lock already released.
    std::vector<std::unique_ptr<pgConnection>> dropped;
    std::lock_guard guard(lock_);
    if (conn->Broken()) {
        // One broken connection makes the others suspect. The idle ones are dropped now; those on
        // lease carry the old number, say 4 against 5, and are dropped by the check below when
        // they return.
        ++generation_;
        dropped.swap(idle_);
        return;
    }
    if (generation != generation_ || idle_.size() >= kIdleKept) {
        return;
    }
    idle_.push_back(std::move(conn));
}

// Reverses sqlParameter::Integer. The column must be a non-null int8 in binary form, as 8 bytes
// are read unchecked. Row 0 is the only row of a single-row result.
std::int64_t BinaryInteger(PGresult* row, int column) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    const char* value = PQgetvalue(row, 0, column);
    std::memcpy(&high, value, 4);
    std::memcpy(&low, value + 4, 4);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ntohl(high)) << 32) | ntohl(low));
}

// The view points into the result, which drain clears as soon as the callback returns; bytes
// needed longer must be copied.
std::string_view BinaryBytes(PGresult* row, int column) {
    return {PQgetvalue(row, 0, column), static_cast<std::size_t>(PQgetlength(row, 0, column))};
}

pgTarget TargetOf(const std::string& conninfo) {
    pgTarget target{kDefaultHost, kDefaultDatabase};
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    // A string that does not parse yields the default names instead of an error.
    if (options == nullptr) {
        return target;
    }
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // An empty value counts as not given, so the default name stays.
        if (o->val == nullptr || *o->val == '\0') {
            continue;
        }
        if (std::strcmp(o->keyword, "host") == 0) {
            target.host = o->val;
        } else if (std::strcmp(o->keyword, "dbname") == 0) {
            target.database = o->val;
        }
    }
    PQconninfoFree(options);
    return target;
}

}  // namespace serdeHandling
