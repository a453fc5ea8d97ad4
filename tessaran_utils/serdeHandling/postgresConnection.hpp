#pragma once
// Connections to the PostgreSQL store: a pool shared by every thread that stores or reads
// nodes, and the statements run on one connection. Parameters always travel apart from the SQL
// text, in binary form. A connection that breaks is dropped together with every idle one (after
// a server restart they are all dead), and the next operation connects anew, so the store
// serves again as soon as the database does.
#include <libpq-fe.h>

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

// One statement parameter: a 64-bit integer or bytes.
struct sqlParameter {
    static sqlParameter Integer(std::int64_t value);
    static sqlParameter Bytes(std::string_view value) { return sqlParameter{value, false, {}}; }

    std::string_view bytes;
    bool isInteger = false;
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
};

class pgConnection {
  public:
    explicit pgConnection(PGconn* conn) : conn_(conn) {}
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
    bool Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

  private:
    sqlOutcome runPrepared(preparedSql statement, const std::vector<sqlParameter>& parameters,
                           const std::function<void(PGresult* row)>* onRow);

    PGconn* conn_;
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

    explicit pgPool(std::string conninfo) : conninfo_(std::move(conninfo)) {}

    // A connection, or the reason none could be made.
    std::pair<std::unique_ptr<lease>, platform::Error> Acquire();

  private:
    void giveBack(std::unique_ptr<pgConnection> conn, std::uint64_t generation);

    const std::string conninfo_;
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
