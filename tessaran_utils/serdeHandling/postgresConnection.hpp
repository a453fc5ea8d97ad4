#pragma once
// Connections to the PostgreSQL store: a pool shared by every thread that stores or reads
// nodes, and the statements run on one connection. Parameters always travel apart from the SQL
// text, in binary form. A connection that breaks is dropped together with every idle one (after
// a server restart they are all dead), and the next operation connects anew, so the store
// serves again as soon as the database does. No wait on the database is unbounded: connecting
// has `connect_timeout`, the database ends a statement after the statement time-out, and a
// database that sends nothing for longer (stopped, or its host gone) loses the connection.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process/error.hpp"

namespace serdeHandling {

// SQLSTATE of a refused duplicate primary key (PostgreSQL and CockroachDB alike).
inline constexpr std::string_view kUniqueViolation = "23505";

// One statement parameter: a 64-bit integer, bytes, or an array of 64-bit integers in its text
// form ("{1,2}", a text that ends in a NUL).
struct sqlParameter {
    static sqlParameter Integer(std::int64_t value);
    static sqlParameter Bytes(std::string_view value) { return sqlParameter{value, false, {}}; }
    static sqlParameter IntegerArray(std::string_view text) {
        sqlParameter p{text, false, {}};
        p.isArray = true;
        return p;
    }

    std::string_view bytes;
    bool isInteger = false;
    bool isArray = false;
    char integer[8] = {};  // network byte order
};

// A statement run often, prepared once on each connection so that the database plans it once
// rather than at every run; `sql` names a text of static storage, whose address tells the
// statements apart.
struct preparedSql {
    const char* sql;
};

// The outcome of one statement: empty error on success; sqlState tells refusals apart.
struct sqlOutcome {
    platform::Error error;
    std::string sqlState;
    std::int64_t rows = 0;  // rows the statement wrote or returned
    // No answer came (in time, or before the connection was lost): the statement may still take
    // effect.
    bool unanswered = false;
    bool unreached = false;  // no connection, or the statement was never run: no effect
};

// The error of a statement that got no answer within the time-out; the connection is dropped.
inline constexpr std::string_view kNoAnswer = "the PostgreSQL store did not answer within {} ms";
// The error of a commit that the database reports done while it warns that no synchronous standby
// confirmed it (its wait for one was cancelled by the statement time-out): a failover may lose it,
// so its outcome counts as unknown.
inline constexpr std::string_view kUnconfirmedCommit =
    "the PostgreSQL store committed the change locally, but no synchronous standby confirmed it";

class pgConnection {
  public:
    // `answerWait`: the longest wait for a byte from the database.
    pgConnection(PGconn* conn, std::chrono::milliseconds answerWait);
    pgConnection(const pgConnection&) = delete;
    pgConnection& operator=(const pgConnection&) = delete;
    ~pgConnection() { PQfinish(conn_); }

    // Runs a statement without result rows.
    sqlOutcome Execute(const char* sql, const std::vector<sqlParameter>& parameters);
    // Runs a query and hands each row over as it arrives (single-row mode), so that a large
    // result is never held whole; every column comes in binary form (see BinaryInteger).
    sqlOutcome Stream(const char* sql, const std::vector<sqlParameter>& parameters,
                      const std::function<void(PGresult* row)>& onRow);
    // The same for a prepared statement; the parameters' types are those of its first run.
    sqlOutcome Execute(preparedSql statement, const std::vector<sqlParameter>& parameters);
    sqlOutcome Stream(preparedSql statement, const std::vector<sqlParameter>& parameters,
                      const std::function<void(PGresult* row)>& onRow);
    bool Broken() const { return silent_ || discarded_ || PQstatus(conn_) != CONNECTION_OK; }
    // The connection reached a server that should not be used (a demoted primary): it is dropped
    // like a broken one.
    void Discard() { discarded_ = true; }

  private:
    sqlOutcome run(const char* sql, const std::vector<sqlParameter>& parameters,
                   const std::function<void(PGresult* row)>* onRow);
    sqlOutcome prepare(const std::string& name, const char* sql,
                       const std::vector<sqlParameter>& parameters);
    // Reads the results of a statement that `sent` (a libpq send call's result) tells was sent.
    sqlOutcome receive(int sent, const std::function<void(PGresult* row)>* onRow);
    sqlOutcome drain(const std::function<void(PGresult* row)>* onRow);
    // Waits until the next result can be read without blocking; false when the database sent
    // nothing for answerWait_ (the connection counts as broken from then on).
    bool awaitResult();
    // Sends what libpq holds back; false as awaitResult.
    bool flushed();
    sqlOutcome silence();
    sqlOutcome runPrepared(preparedSql statement, const std::vector<sqlParameter>& parameters,
                           const std::function<void(PGresult* row)>* onRow);
    // Notes the warning of a cancelled wait for a synchronous standby, then logs the notice at
    // debug.
    static void onNotice(void* self, const PGresult* notice);

    PGconn* conn_;
    std::chrono::milliseconds answerWait_;
    bool silent_ = false;  // a statement got no answer in time
    bool discarded_ = false;
    bool unconfirmed_ = false;  // a notice since the last statement's end told of a cancelled wait
    // The names of the statements prepared on this connection; a new connection starts empty.
    std::unordered_map<const char*, std::string> prepared_;
};

class pgPool {
  public:
    // A connection for the duration of one operation; returned to the pool unless it broke.
    class lease {
      public:
        lease(pgPool& pool, std::unique_ptr<pgConnection> conn, std::uint64_t generation)
            : pool_(pool), conn_(std::move(conn)), generation_(generation) {}
        lease(const lease&) = delete;
        lease& operator=(const lease&) = delete;
        ~lease() { pool_.giveBack(std::move(conn_), generation_); }
        pgConnection* operator->() const { return conn_.get(); }

      private:
        pgPool& pool_;
        std::unique_ptr<pgConnection> conn_;
        std::uint64_t generation_;
    };

    // Statements running longer than statementTimeout are ended by the database.
    pgPool(std::string conninfo, std::chrono::milliseconds statementTimeout)
        : conninfo_(std::move(conninfo)), statementTimeout_(statementTimeout) {}

    // A connection, or the reason none could be made.
    std::pair<std::unique_ptr<lease>, platform::Error> Acquire();

  private:
    void giveBack(std::unique_ptr<pgConnection> conn, std::uint64_t generation);
    std::pair<std::unique_ptr<pgConnection>, platform::Error> connect() const;

    const std::string conninfo_;
    const std::chrono::milliseconds statementTimeout_;
    std::mutex lock_;
    std::vector<std::unique_ptr<pgConnection>> idle_;
    std::uint64_t generation_ = 0;  // raised when a connection broke: older ones are dropped
};

// A BIGINT column of a binary result row.
std::int64_t BinaryInteger(PGresult* row, int column);
// A BYTEA column of a binary result row.
std::string_view BinaryBytes(PGresult* row, int column);

// The host and database a connection string names, for log lines; never the password or
// other options.
struct pgTarget {
    std::string host;
    std::string database;
};
pgTarget TargetOf(const std::string& conninfo);

}  // namespace serdeHandling
