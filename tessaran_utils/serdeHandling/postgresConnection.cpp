/*
 * Runs SQL statements over libpq and keeps finished connections for reuse. A statement is bound,
 * sent, and then drained to its last result, with rows going to a callback when there is one;
 * prepared statements take the same path after a lookup by text address. Failures come back as
 * values in sqlOutcome. The pool stamps each lease with a generation number, and giveBack compares
 * it with the current one to decide whether the connection is kept or closed.
 */
#include "tessaran_utils/serdeHandling/postgresConnection.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace serdeHandling {
namespace {

// Beyond this many idle connections, a returned one is closed. It does not limit how many are
// leased at once.
constexpr std::size_t kIdleKept = 64;
// Type OIDs of the parameters (int8, bytea), so that no statement depends on type inference.
constexpr Oid kInt8Oid = 20;
constexpr Oid kByteaOid = 17;
constexpr const char* kDefaultHost = "(local socket)";
constexpr const char* kDefaultDatabase = "(default)";
constexpr const char* kStatementPrefix = "tessaran_";

// Parameter arrays in the form PQsendQueryParams takes them.
struct boundParameters {
    explicit boundParameters(const std::vector<sqlParameter>& parameters) {
        for (const sqlParameter& p : parameters) {
            types.push_back(p.isInteger ? kInt8Oid : kByteaOid);
            // These are pointers into the caller's parameters, not copies, so the vector must
            // outlive the send. The loop has to go by reference, since the integer bytes live
            // inside each sqlParameter.
            values.push_back(p.isInteger ? p.integer : p.bytes.data());
            lengths.push_back(p.isInteger ? 8 : static_cast<int>(p.bytes.size()));
            // Format 1 is binary, which makes libpq honour the lengths, so bytes may contain
            // zeros.
            formats.push_back(1);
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

sqlOutcome failureOf(PGconn* conn, PGresult* result) {
    sqlOutcome outcome;
    const char* state = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
    outcome.sqlState = state == nullptr ? "" : state;
    const char* message = result == nullptr ? nullptr : PQresultErrorMessage(result);
    // Without a result, or with one that carries no message, the connection's own message is the
    // only explanation left.
    outcome.error =
        trimmed(message != nullptr && *message != '\0' ? message : PQerrorMessage(conn));
    return outcome;
}

// Reads the results of a sent statement to the end; the first failure wins.
sqlOutcome drain(PGconn* conn, const std::function<void(PGresult* row)>* onRow) {
    sqlOutcome outcome;
    bool failed = false;
    // libpq accepts no new command until PQgetResult has returned null, so the loop goes on after
    // a failure and only stops handing rows over.
    while (PGresult* result = PQgetResult(conn)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE && onRow != nullptr && !failed) {
            (*onRow)(result);
            ++outcome.rows;
        } else if (status == PGRES_COMMAND_OK && !failed) {
            const char* count = PQcmdTuples(result);
            // The count is an empty string for commands that touch no rows, such as BEGIN.
            outcome.rows = *count == '\0' ? 0 : std::strtoll(count, nullptr, 10);
        } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
                   status != PGRES_SINGLE_TUPLE && !failed) {
            outcome = failureOf(conn, result);
            failed = true;
        }
        PQclear(result);
    }
    // A connection can be lost without a failed result to show for it; this keeps that from
    // passing as success.
    if (!failed && PQstatus(conn) != CONNECTION_OK) {
        outcome = failureOf(conn, nullptr);
    }
    return outcome;
}

// Reads the results of a statement that `sent` (a libpq send call's result) tells was sent.
sqlOutcome receive(PGconn* conn, int sent, const std::function<void(PGresult* row)>* onRow) {
    if (sent == 0) {
        return failureOf(conn, nullptr);
    }
    // Single-row mode can only be chosen between the send and the first PQgetResult. When it is
    // refused, the results are still drained so that the connection can take another statement.
    if (onRow != nullptr && PQsetSingleRowMode(conn) == 0) {
        static_cast<void>(drain(conn, nullptr));
        return sqlOutcome{"single-row mode refused", ""};
    }
    return drain(conn, onRow);
}

sqlOutcome run(PGconn* conn, const char* sql, const std::vector<sqlParameter>& parameters,
               const std::function<void(PGresult* row)>* onRow) {
    const boundParameters bound(parameters);
    return receive(
        conn,
        PQsendQueryParams(conn, sql, bound.Count(), bound.types.data(), bound.values.data(),
                          bound.lengths.data(), bound.formats.data(), 1),
        onRow);
}

sqlOutcome prepare(PGconn* conn, const std::string& name, const char* sql,
                   const boundParameters& bound) {
    PGresult* result = PQprepare(conn, name.c_str(), sql, bound.Count(), bound.types.data());
    sqlOutcome outcome;
    // A null result counts as a fatal error here, and both failureOf and PQclear accept null.
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        outcome = failureOf(conn, result);
    }
    PQclear(result);
    return outcome;
}

}  // namespace

sqlParameter sqlParameter::Integer(std::int64_t value) {
    sqlParameter p;
    p.isInteger = true;
    const auto bits = static_cast<std::uint64_t>(value);
    // The high half goes first, each half in network order: 258 becomes 00 00 00 00 00 00 01 02.
    const std::uint32_t high = htonl(static_cast<std::uint32_t>(bits >> 32));
    const std::uint32_t low = htonl(static_cast<std::uint32_t>(bits));
    std::memcpy(p.integer, &high, 4);
    std::memcpy(p.integer + 4, &low, 4);
    return p;
}

sqlOutcome pgConnection::Execute(const char* sql, const std::vector<sqlParameter>& parameters) {
    return run(conn_, sql, parameters, nullptr);
}

sqlOutcome pgConnection::Stream(const char* sql, const std::vector<sqlParameter>& parameters,
                                const std::function<void(PGresult* row)>& onRow) {
    return run(conn_, sql, parameters, &onRow);
}

sqlOutcome pgConnection::Execute(preparedSql statement,
                                 const std::vector<sqlParameter>& parameters) {
    return runPrepared(statement, parameters, nullptr);
}

sqlOutcome pgConnection::Stream(preparedSql statement, const std::vector<sqlParameter>& parameters,
                                const std::function<void(PGresult* row)>& onRow) {
    return runPrepared(statement, parameters, &onRow);
}

sqlOutcome pgConnection::runPrepared(preparedSql statement,
                                     const std::vector<sqlParameter>& parameters,
                                     const std::function<void(PGresult* row)>* onRow) {
    const boundParameters bound(parameters);
    auto found = prepared_.find(statement.sql);
    if (found == prepared_.end()) {
        // The map's size numbers the names: tessaran_0, then tessaran_1. An entry is added only
        // after the prepare succeeds, so a failed one is tried again at the next run.
        std::string name = kStatementPrefix + std::to_string(prepared_.size());
        sqlOutcome outcome = prepare(conn_, name, statement.sql, bound);
        if (outcome.error) {
            return outcome;
        }
        found = prepared_.emplace(statement.sql, std::move(name)).first;
    }
    return receive(
        conn_,
        PQsendQueryPrepared(conn_, found->second.c_str(), bound.Count(), bound.values.data(),
                            bound.lengths.data(), bound.formats.data(), 1),
        onRow);
}

std::pair<std::unique_ptr<pgPool::lease>, platform::Error> pgPool::Acquire() {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        // Read before connecting: if another connection breaks meanwhile, this one carries the
        // older number and is closed on return rather than kept.
        generation = generation_;
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return {std::make_unique<lease>(*this, std::move(conn), generation), std::nullopt};
        }
    }
    PGconn* raw = PQconnectdb(conninfo_.c_str());
    if (raw == nullptr) {
        return {nullptr, "out of memory"};
    }
    // Ownership is taken before the status check because a failed PGconn must also be passed to
    // PQfinish, which the destructor does.
    auto conn = std::make_unique<pgConnection>(raw);
    if (PQstatus(raw) != CONNECTION_OK) {
        return {nullptr, trimmed(PQerrorMessage(raw))};
    }
    return {std::make_unique<lease>(*this, std::move(conn), generation), std::nullopt};
}

void pgPool::giveBack(std::unique_ptr<pgConnection> conn, std::uint64_t generation) {
    // Declared before the guard so that it is destroyed after the lock is released; closing many
    // connections then holds up no other thread.
    std::vector<std::unique_ptr<pgConnection>> dropped;
    std::lock_guard guard(lock_);
    if (conn->Broken()) {
        // Say two leases carry generation 3 and one breaks: the number becomes 4, and the other is
        // closed when it comes back with 3. The idle list thus holds only connections of the
        // current generation.
        ++generation_;
        dropped.swap(idle_);
        return;
    }
    if (generation != generation_ || idle_.size() >= kIdleKept) {
        return;
    }
    idle_.push_back(std::move(conn));
}

std::int64_t BinaryInteger(PGresult* row, int column) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    // Copies exactly eight bytes without looking at the length, so the column must be a non-null
    // int8 in binary form. memcpy also avoids any demand on alignment.
    const char* value = PQgetvalue(row, 0, column);
    std::memcpy(&high, value, 4);
    std::memcpy(&low, value + 4, 4);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ntohl(high)) << 32) | ntohl(low));
}

std::string_view BinaryBytes(PGresult* row, int column) {
    // The view points into the result, which drain clears right after the row callback returns, so
    // a callback must copy what it wants to keep.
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
        // The parser lists every option it knows, with a null value for those the string leaves
        // out; these keep the defaults.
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
