#include "tessaran_utils/serdeHandling/postgresDriver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <tuple>

#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "platform/process/process.hpp"
#include "tessaran_utils/serdeHandling/changeCursor.hpp"
#include "tessaran_utils/serdeHandling/changeRetention.hpp"
#include "tessaran_utils/serdeHandling/conninfoFile.hpp"
#include "tessaran_utils/serdeHandling/postgresConnection.hpp"
#include "tessaran_utils/serdeHandling/postgresFailover.hpp"
#include "utils/configMap/configMap.hpp"

namespace serdeHandling {
namespace {

constexpr std::string_view kDriverSetting = "serde_driver";
constexpr std::string_view kConninfoSetting = "postgres_conninfo";
constexpr std::string_view kConninfoFileSetting = "postgres_conninfo_file";
// SQLSTATE of a statement the statement time-out ended.
constexpr std::string_view kQueryCanceled = "57014";
constexpr std::string_view kFailoverWaitSetting = "postgres_failover_wait_millsec";
constexpr std::int32_t kDefaultFailoverWaitMillis = 10000;
constexpr std::string_view kPollSetting = "postgres_poll_millsec";
constexpr std::int32_t kDefaultPollMillis = 200;
constexpr std::string_view kKeepSetting = "postgres_change_keep_sec";
constexpr std::int32_t kDefaultKeepSeconds = 300;
// A prune transaction removes at most this many numbers, so that each is short.
constexpr std::int64_t kPruneBatchRows = 5000;
constexpr std::string_view kStatementTimeoutSetting = "postgres_statement_timeout_millsec";
constexpr std::int32_t kDefaultStatementTimeoutMillis = 5000;
// A change number missing for this long is asked for on its own (see changeCursor.hpp).
constexpr auto kGapPatience = std::chrono::seconds(10);
constexpr std::size_t kLateKept = 10000;
// Held by the transaction that creates the tables, so that servers starting together on an empty
// database create them one after the other.
constexpr std::int64_t kSchemaLock = 0x7465737361726e;

constexpr const char* kUnreachable =
    "Can not reach the PostgreSQL store -> (Host: {}) | (Database: {})";
constexpr const char* kUnreachableConsole = "{}: {}\n";
constexpr const char* kConnected =
    "Connected to the PostgreSQL store -> (Host: {}) | (Database: {})";
constexpr const char* kStoreFailed = "PostgreSQL store operation failed -> (Node: {})";
constexpr const char* kReadFailed = "Can not read the node rows from the PostgreSQL store";
constexpr const char* kBadPoll =
    "postgres_poll_millsec must be a positive number of milliseconds -> {}";
constexpr const char* kBadKeep =
    "postgres_change_keep_sec must be a positive number of seconds -> {}";
constexpr const char* kBadStatementTimeout =
    "postgres_statement_timeout_millsec must be a positive number of milliseconds -> {}";
constexpr const char* kBadFailoverWait =
    "postgres_failover_wait_millsec must be a number of milliseconds, 0 or more -> {}";
constexpr const char* kBadConninfoFile = "Can not use the PostgreSQL connection file";
constexpr const char* kLookedUp =
    "The answer to a change was lost; the PostgreSQL store was asked what it holds -> (Node: {}) | "
    "(Revision: {}) | (Stored: {})";
constexpr const char* kNoRevision = "the node holds no revision to store";

constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock($1)";
constexpr std::array kSchema = {
    "CREATE TABLE IF NOT EXISTS tessaran_revisions ("
    "node_id BIGINT NOT NULL, rev_nbr BIGINT NOT NULL, key_name BYTEA NOT NULL, "
    "revision BYTEA NOT NULL, PRIMARY KEY (node_id, rev_nbr))",
    "CREATE SEQUENCE IF NOT EXISTS tessaran_change_numbers",
    "CREATE TABLE IF NOT EXISTS tessaran_changes ("
    "change_id BIGINT NOT NULL DEFAULT nextval('tessaran_change_numbers') PRIMARY KEY, "
    "node_id BIGINT NOT NULL, rev_nbr BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tessaran_pruned_changes ("
    "one_row BOOLEAN NOT NULL DEFAULT TRUE PRIMARY KEY CHECK (one_row), up_to BIGINT NOT NULL)",
    "INSERT INTO tessaran_pruned_changes (up_to) VALUES (0) ON CONFLICT DO NOTHING",
};
// The new row goes in only when it continues the node's rows; the primary key refuses a number
// that is taken. Row 0 is share-locked: a clear takes that row first (see kClearHead), so it waits
// for the appends in flight and the appends after it find the node cleared.
constexpr preparedSql kAppend{
    "WITH added AS (INSERT INTO tessaran_revisions (node_id, rev_nbr, key_name, revision) "
    "SELECT $1, $2, $3, $4 WHERE $2 = 0 OR (EXISTS (SELECT 1 FROM tessaran_revisions "
    "WHERE node_id = $1 AND rev_nbr = 0 FOR SHARE) AND EXISTS (SELECT 1 FROM tessaran_revisions "
    "WHERE node_id = $1 AND rev_nbr = $2 - 1)) RETURNING node_id, rev_nbr) "
    "INSERT INTO tessaran_changes (node_id, rev_nbr) SELECT node_id, rev_nbr FROM added"};
// A clear is one transaction under read committed isolation, so each statement sees what was
// committed before it began. Deleting row 0 first waits for the appends in flight, which hold it
// share-locked, and holds off the later ones, which then find the node cleared; the pass after it
// removes the other rows, those of the appends it waited for included. When row 0 was not there
// yet, the first pass that removes rows takes it, and a second pass follows.
// Row 0 as it was tells a clear whose answer was lost whether it stands (see clearStands).
constexpr preparedSql kClearHead{
    "DELETE FROM tessaran_revisions WHERE node_id = $1 AND rev_nbr = 0 RETURNING revision"};
constexpr preparedSql kClearRows{"DELETE FROM tessaran_revisions WHERE node_id = $1"};
constexpr preparedSql kClearChange{
    "INSERT INTO tessaran_changes (node_id, rev_nbr) VALUES ($1, -1)"};
constexpr const char* kBegin = "BEGIN";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kNodeIds = "SELECT DISTINCT node_id FROM tessaran_revisions ORDER BY node_id";
constexpr const char* kAllRows =
    "SELECT node_id, key_name, revision FROM tessaran_revisions ORDER BY node_id, rev_nbr";
constexpr preparedSql kRevisionRow{
    "SELECT key_name, revision FROM tessaran_revisions WHERE node_id = $1 AND rev_nbr = $2"};
// A write whose commit waits for the synchronous standbys as every change's does, and comes after
// the commit of any row it sees: once it is confirmed, so are they.
constexpr preparedSql kFence{"UPDATE tessaran_pruned_changes SET up_to = up_to"};
constexpr preparedSql kNodeRows{
    "SELECT node_id, key_name, revision FROM tessaran_revisions WHERE node_id = $1 "
    "ORDER BY rev_nbr"};
// The pruned numbers count as the table's end too: a table pruned empty ends where it was cut.
constexpr const char* kChangeEnd =
    "SELECT GREATEST(COALESCE(MAX(change_id), 0), "
    "COALESCE((SELECT up_to FROM tessaran_pruned_changes), 0)) FROM tessaran_changes";
constexpr preparedSql kPrunedEnd{"SELECT up_to FROM tessaran_pruned_changes"};
// Both in one transaction, the mark first: a poll that finds the mark below its horizon knows
// that no row beyond the horizon was gone when it read the rows.
constexpr const char* kMarkPruned =
    "UPDATE tessaran_pruned_changes SET up_to = $1 WHERE up_to < $1";
constexpr const char* kPruneRows = "DELETE FROM tessaran_changes WHERE change_id <= $1";
// Everything beyond the horizon: the handled numbers beyond it come again while a gap lasts (at
// most the patience), so none of the new ones is crowded out.
constexpr preparedSql kChangesAfter{
    "SELECT change_id, node_id, rev_nbr FROM tessaran_changes WHERE change_id > $1 "
    "ORDER BY change_id"};
constexpr preparedSql kLateChanges{
    "SELECT change_id, node_id, rev_nbr FROM tessaran_changes WHERE change_id = ANY($1) "
    "ORDER BY change_id"};
// The oldest transaction still running and the first number not yet given out.
constexpr preparedSql kTransactions{
    "SELECT txid_snapshot_xmin(txid_current_snapshot()), "
    "txid_snapshot_xmax(txid_current_snapshot())"};
// Reads of the whole store (the start's load) may take longer than a statement may.
constexpr const char* kUnboundedStatement = "SET LOCAL statement_timeout = 0";

// Builds node documents from rows of (node ID, key name, revision object) in node order.
class documentBuilder {
  public:
    bool Empty() const { return !open_; }
    std::int64_t NodeID() const { return nodeID_; }
    // Adds a row; returns the finished document of the previous node when the row starts another.
    std::optional<std::string> Add(std::int64_t nodeID, std::string_view keyName,
                                   std::string_view revision) {
        std::optional<std::string> finished;
        if (open_ && nodeID != nodeID_) {
            finished = Finish();
        }
        if (!open_) {
            open_ = true;
            nodeID_ = nodeID;
            document_ = fmt::format("{{\"node_id\":{},\"orig_key_name\":", nodeID);
            platform::json::AppendString(document_, keyName);
            document_ += ",\"data_container\":[";
        } else {
            document_ += ',';
        }
        document_ += revision;
        return finished;
    }
    std::string Finish() {
        open_ = false;
        document_ += "]}";
        return std::move(document_);
    }

  private:
    bool open_ = false;
    std::int64_t nodeID_ = 0;
    std::string document_;
};

struct postgresStore {
    postgresStore(const std::string& conninfo, std::chrono::milliseconds statementTimeout,
                  std::chrono::milliseconds failoverWait)
        : pool(conninfo, statementTimeout),
          target(TargetOf(conninfo)),
          failoverWait(failoverWait) {}
    pgPool pool;
    pgTarget target;
    const std::chrono::milliseconds failoverWait;
    std::mutex cursorLock;  // the cursor, the retention and the pruned end
    changeCursor cursor{kGapPatience, std::chrono::seconds(kDefaultKeepSeconds), kLateKept};
    changeRetention retention{std::chrono::seconds(kDefaultKeepSeconds)};
    std::int64_t prunedEnd = 0;  // as the last poll read it
};

// A row of the change table.
struct changeRow {
    std::int64_t change;
    storedChange stored;
};

std::mutex storeLock;
std::unique_ptr<postgresStore> store;  // opened once; the connection string is read then

std::int32_t positiveSetting(std::string_view key, std::int32_t fallback, const char* refusal);
std::int32_t nonNegativeSetting(std::string_view key, std::int32_t fallback, const char* refusal);

// `postgres_conninfo_file` when set, else `postgres_conninfo`.
std::string configuredConninfo() {
    const std::string path = configMap::GetStringOf(kConninfoFileSetting);
    if (path.empty()) {
        return configMap::GetStringOf(kConninfoSetting);
    }
    auto [conninfo, error] = ReadConninfoFile(path);
    if (error) {
        platform::logging::Fatal(kBadConninfoFile, platform::logging::Reason{*error});
    }
    return conninfo;
}

postgresStore& theStore() {
    std::lock_guard guard(storeLock);
    if (!store) {
        const auto timeout = std::chrono::milliseconds(positiveSetting(
            kStatementTimeoutSetting, kDefaultStatementTimeoutMillis, kBadStatementTimeout));
        const auto wait = std::chrono::milliseconds(
            nonNegativeSetting(kFailoverWaitSetting, kDefaultFailoverWaitMillis, kBadFailoverWait));
        store = std::make_unique<postgresStore>(configuredConninfo(), timeout, wait);
    }
    return *store;
}

sqlOutcome unreached(platform::Error error) {
    sqlOutcome outcome{std::move(error), ""};
    outcome.unreached = true;
    return outcome;
}

// What one try tells of the database: a connection that met a failover is not used again.
sqlOutcome noted(const pgPool::lease& conn, sqlOutcome outcome) {
    if (FailoverKindOf(outcome) != failoverKind::none) {
        conn->Discard();
    }
    NoteStoreOutcome(outcome);
    return outcome;
}

sqlOutcome noted(sqlOutcome outcome) {
    NoteStoreOutcome(outcome);
    return outcome;
}

// One try of a statement. `Statement`: the SQL text, or a preparedSql.
template <typename Statement>
sqlOutcome runAttempt(Statement sql, const std::vector<sqlParameter>& parameters,
                      const std::function<void(PGresult*)>* onRow) {
    auto [conn, error] = theStore().pool.Acquire();
    if (error) {
        return noted(unreached(std::move(error)));
    }
    return noted(*conn, onRow == nullptr ? (*conn)->Execute(sql, parameters)
                                         : (*conn)->Stream(sql, parameters, *onRow));
}

// Tries `attempt` again through a failover while the wait lasts; for statements that may run
// twice (reads, and changes that leave the same state when repeated). A read that handed rows
// over is not tried again: they would come twice.
sqlOutcome throughFailover(const std::function<sqlOutcome()>& attempt,
                           const bool* delivered = nullptr) {
    failoverDeadline deadline(theStore().failoverWait);
    for (;;) {
        sqlOutcome outcome = attempt();
        if (FailoverKindOf(outcome) == failoverKind::none || (delivered != nullptr && *delivered) ||
            !deadline.PauseBeforeRetry()) {
            return outcome;
        }
    }
}

// `onRow`, noting in `delivered` that a row was handed over.
std::function<void(PGresult*)> noting(const std::function<void(PGresult*)>& onRow,
                                      bool& delivered) {
    return [&onRow, &delivered](PGresult* row) {
        delivered = true;
        onRow(row);
    };
}

template <typename Statement>
sqlOutcome runOnce(Statement sql, const std::vector<sqlParameter>& parameters,
                   const std::function<void(PGresult*)>* onRow) {
    if (onRow == nullptr) {
        return throughFailover([&] { return runAttempt(sql, parameters, nullptr); });
    }
    bool delivered = false;
    const std::function<void(PGresult*)> counted = noting(*onRow, delivered);
    return throughFailover([&] { return runAttempt(sql, parameters, &counted); }, &delivered);
}

using transactionBody = std::function<sqlOutcome(const pgPool::lease&)>;

// Runs the body's statements in one transaction on one connection; rolled back when the body
// fails. Only a commit can have an unknown outcome.
sqlOutcome transactionAttempt(const transactionBody& body) {
    auto [conn, error] = theStore().pool.Acquire();
    if (error) {
        return noted(unreached(std::move(error)));
    }
    sqlOutcome outcome = (*conn)->Execute(kBegin, {});
    if (!outcome.error) {
        outcome = body(*conn);
    }
    if (outcome.error) {
        // The failure is what the caller reports; a connection the rollback finds broken is
        // dropped when the lease ends.
        static_cast<void>((*conn)->Execute(kRollback, {}));
        // Without its commit the transaction takes no effect: one the database did not answer,
        // or ended by a shutdown, made no change.
        outcome.unreached = outcome.unreached || FailoverKindOf(outcome) != failoverKind::none;
        outcome.unanswered = false;
        return noted(*conn, std::move(outcome));
    }
    return noted(*conn, (*conn)->Execute(kCommit, {}));
}

// A transaction that must take effect once at most: tried again through a failover only while no
// try may have committed; a commit whose answer was lost is reported as such.
sqlOutcome runTransactionOnce(const transactionBody& body) {
    failoverDeadline deadline(theStore().failoverWait);
    for (;;) {
        sqlOutcome outcome = transactionAttempt(body);
        if (FailoverKindOf(outcome) != failoverKind::noEffect || !deadline.PauseBeforeRetry()) {
            return outcome;
        }
    }
}

// A transaction that may run twice, tried again through a failover.
sqlOutcome runTransaction(const transactionBody& body, const bool* delivered = nullptr) {
    return throughFailover([&body] { return transactionAttempt(body); }, delivered);
}

// A query that may run for longer than the statement time-out, in a transaction of its own.
sqlOutcome runUnbounded(const char* sql, const std::function<void(PGresult*)>& onRow) {
    bool delivered = false;
    const std::function<void(PGresult*)> counted = noting(onRow, delivered);
    return runTransaction(
        [sql, &counted](const pgPool::lease& conn) {
            sqlOutcome lifted = conn->Execute(kUnboundedStatement, {});
            return lifted.error ? lifted : conn->Stream(sql, {}, counted);
        },
        &delivered);
}

// One try of a clear. `head` receives row 0's revision when there was one. A try after one whose
// answer was lost expects the row 0 that one removed; a different one (or none) means the lost
// try committed meanwhile, and this one is rolled back with `moved` set.
struct clearTry {
    std::optional<std::string> head;
    std::optional<std::string> expected;
    bool expecting = false;
    bool moved = false;
};
constexpr const char* kHeadMoved = "row 0 is not the one the lost clear removed";

// The statements of a clear (see kClearHead).
sqlOutcome clearRows(const pgPool::lease& conn, const std::vector<sqlParameter>& id,
                     clearTry& attempt) {
    const std::function<void(PGresult*)> onRow = [&attempt](PGresult* row) {
        attempt.head = std::string(BinaryBytes(row, 0));
    };
    attempt.head.reset();
    attempt.moved = false;
    sqlOutcome first = conn->Stream(kClearHead, id, onRow);
    if (first.error) {
        return first;
    }
    if (attempt.expecting && attempt.expected && attempt.head != attempt.expected) {
        attempt.moved = true;
        return sqlOutcome{kHeadMoved, ""};
    }
    sqlOutcome pass = conn->Execute(kClearRows, id);
    // Row 0 came after the head's start: this pass took it, the next one takes what it waited for.
    if (!pass.error && first.rows == 0 && pass.rows > 0) {
        pass = conn->Execute(kClearRows, id);
    }
    if (pass.error) {
        return pass;
    }
    return conn->Execute(kClearChange, id);
}

[[nodiscard]] platform::Error logged(std::int64_t nodeID, const sqlOutcome& outcome) {
    if (outcome.error) {
        platform::logging::Warningf(platform::logging::Reason{*outcome.error}, kStoreFailed,
                                    nodeID);
    }
    return outcome.error;
}

// `logged`, and for a change that the database did not answer, or that could not reach it, the
// error that tells so.
[[nodiscard]] platform::Error changeOutcome(std::int64_t nodeID, const sqlOutcome& outcome) {
    platform::Error error = logged(nodeID, outcome);
    switch (FailoverKindOf(outcome)) {
        case failoverKind::mayHaveRun:
            return std::string(kOutcomeUnknown);
        case failoverKind::noEffect:
            return std::string(kStoreUnreached);
        case failoverKind::none:
            break;
    }
    return error;
}

// A change sent before, whose answer was lost, makes the outcome of the last try unknown too.
[[nodiscard]] platform::Error givenUp(std::int64_t nodeID, sqlOutcome outcome, bool uncertain) {
    if (uncertain) {
        outcome.unanswered = true;
        outcome.unreached = false;
    }
    return changeOutcome(nodeID, outcome);
}

// The refusal of an append: its number is taken, or the rows before it are gone.
bool appendRefused(const sqlOutcome& outcome) {
    return outcome.sqlState == kUniqueViolation || (!outcome.error && outcome.rows == 0);
}

// Reads a revision row in a transaction that commits a fence: a row it finds is not one that a
// failover may still lose (committed on a primary that no standby confirmed).
sqlOutcome fencedLookup(std::int64_t nodeID, std::int64_t revNbr,
                        const std::function<void(PGresult*)>& onRow) {
    const std::vector<sqlParameter> place = {sqlParameter::Integer(nodeID),
                                             sqlParameter::Integer(revNbr)};
    return transactionAttempt([&place, &onRow](const pgPool::lease& conn) {
        sqlOutcome fenced = conn->Execute(kFence, {});
        return fenced.error ? fenced : conn->Stream(kRevisionRow, place, onRow);
    });
}

// What the store holds where an append whose answer was lost would be.
enum class rowFound : std::uint8_t { absent, ours, other };

// The row of an append is told by its place (node, number) and its content: the revision object
// holds the request's creation time and client address, so no other request wrote the same bytes.
std::pair<rowFound, sqlOutcome> lookUpAppend(std::int64_t nodeID, const nodeChange& change) {
    rowFound found = rowFound::absent;
    const std::function<void(PGresult*)> onRow = [&](PGresult* row) {
        const bool same = BinaryBytes(row, 0) == change.keyName &&
                          BinaryBytes(row, 1) == std::string_view(change.revision);
        found = same ? rowFound::ours : rowFound::other;
    };
    sqlOutcome outcome = fencedLookup(nodeID, change.revNbr, onRow);
    return {found, std::move(outcome)};
}

// An append tried until it is answered; after a try whose answer was lost the row is looked up
// before the next one, and a refusal after such a try is looked up too (the lost one may have
// taken the number since), so the revision is stored once or reported not stored.
[[nodiscard]] platform::Error appendThroughFailover(std::int64_t nodeID, const nodeChange& change) {
    const std::vector<sqlParameter> row = {
        sqlParameter::Integer(nodeID), sqlParameter::Integer(change.revNbr),
        sqlParameter::Bytes(change.keyName), sqlParameter::Bytes(change.revision)};
    failoverDeadline deadline(theStore().failoverWait);
    bool uncertain = false;
    bool refusedSince = false;  // a try after the lost one was refused
    for (;;) {
        if (uncertain) {
            auto [found, looked] = lookUpAppend(nodeID, change);
            if (FailoverKindOf(looked) != failoverKind::none) {
                if (!deadline.PauseBeforeRetry()) {
                    return givenUp(nodeID, looked, true);
                }
                continue;
            }
            if (looked.error) {
                return givenUp(nodeID, looked, true);
            }
            platform::logging::Infof(kLookedUp, nodeID, change.revNbr, found == rowFound::ours);
            if (found == rowFound::ours) {
                return std::nullopt;
            }
            if (found == rowFound::other || refusedSince) {
                return std::string(kRevisionTaken);
            }
        }
        const sqlOutcome outcome = runAttempt(kAppend, row, nullptr);
        const failoverKind kind = FailoverKindOf(outcome);
        if (kind == failoverKind::none && appendRefused(outcome)) {
            if (!uncertain) {
                return std::string(kRevisionTaken);
            }
            refusedSince = true;
            continue;
        }
        // The lost try, still waiting for its commit to be confirmed, holds the number: this
        // one waited for it until the time-out ended it, and the lost one may yet commit.
        if (kind == failoverKind::none && !(uncertain && outcome.sqlState == kQueryCanceled)) {
            return changeOutcome(nodeID, outcome);
        }
        uncertain = uncertain || kind == failoverKind::mayHaveRun;
        if (!deadline.PauseBeforeRetry()) {
            return givenUp(nodeID, outcome, uncertain);
        }
    }
}

// Whether a clear whose answer was lost stands: row 0 as it removed it is gone. Without a row 0 to
// tell by, the clear is made again, leaving what it would have left.
std::pair<bool, sqlOutcome> clearStands(std::int64_t nodeID,
                                        const std::optional<std::string>& head) {
    bool stands = false;
    if (!head) {
        return {false, sqlOutcome{}};
    }
    stands = true;
    const std::function<void(PGresult*)> onRow = [&](PGresult* row) {
        stands = BinaryBytes(row, 1) != std::string_view(*head);
    };
    sqlOutcome outcome = fencedLookup(nodeID, 0, onRow);
    return {stands, std::move(outcome)};
}

[[nodiscard]] platform::Error clearThroughFailover(std::int64_t nodeID) {
    const std::vector<sqlParameter> id = {sqlParameter::Integer(nodeID)};
    failoverDeadline deadline(theStore().failoverWait);
    clearTry attempt;
    bool uncertain = false;
    for (;;) {
        if (uncertain) {
            auto [stands, looked] = clearStands(nodeID, attempt.expected);
            if (FailoverKindOf(looked) != failoverKind::none) {
                if (!deadline.PauseBeforeRetry()) {
                    return givenUp(nodeID, looked, true);
                }
                continue;
            }
            if (looked.error) {
                return givenUp(nodeID, looked, true);
            }
            if (stands) {
                platform::logging::Infof(kLookedUp, nodeID, -1, true);
                return std::nullopt;
            }
        }
        attempt.expecting = uncertain;
        const sqlOutcome outcome = transactionAttempt(
            [&id, &attempt](const pgPool::lease& conn) { return clearRows(conn, id, attempt); });
        // The lookup tells once the lost try's commit is confirmed.
        if (attempt.moved && !deadline.PauseBeforeRetry()) {
            return givenUp(nodeID, outcome, true);
        }
        if (attempt.moved) {
            continue;
        }
        const failoverKind kind = FailoverKindOf(outcome);
        // As for an append: this try waited for the lost one's rows until the time-out.
        if (kind == failoverKind::none && !(uncertain && outcome.sqlState == kQueryCanceled)) {
            return changeOutcome(nodeID, outcome);
        }
        if (kind == failoverKind::mayHaveRun && !uncertain) {
            uncertain = true;
            attempt.expected = attempt.head;
        }
        if (!deadline.PauseBeforeRetry()) {
            return givenUp(nodeID, outcome, uncertain);
        }
    }
}

// Two `CREATE ... IF NOT EXISTS` racing each other may both miss the table and one fail on the
// catalog's unique index: under the lock the second finds what the first created.
[[nodiscard]] platform::Error createSchema() {
    const std::vector<sqlParameter> lock = {sqlParameter::Integer(kSchemaLock)};
    return runTransaction([&lock](const pgPool::lease& conn) {
               sqlOutcome outcome = conn->Execute(kLockSchema, lock);
               for (const char* statement : kSchema) {
                   if (outcome.error) {
                       break;
                   }
                   outcome = conn->Execute(statement, {});
               }
               return outcome;
           })
        .error;
}

// A positive number setting: the default when it is absent; `refusal` names a value below 1.
std::int32_t positiveSetting(std::string_view key, std::int32_t fallback, const char* refusal) {
    if (configMap::GetStringOf(key).empty()) {
        return fallback;
    }
    const std::int32_t value = configMap::GetInt32Of(key);
    if (value <= 0) {
        throw platform::process::Panic(fmt::format(fmt::runtime(refusal), value));
    }
    return value;
}

// A setting of 0 or more: the default when it is absent; `refusal` names a value below 0.
std::int32_t nonNegativeSetting(std::string_view key, std::int32_t fallback, const char* refusal) {
    if (configMap::GetStringOf(key).empty()) {
        return fallback;
    }
    const std::int32_t value = configMap::GetInt32Of(key);
    if (value < 0) {
        throw platform::process::Panic(fmt::format(fmt::runtime(refusal), value));
    }
    return value;
}

std::int32_t keepSeconds() {
    return positiveSetting(kKeepSetting, kDefaultKeepSeconds, kBadKeep);
}

// The number up to which the change table was pruned, 0 while it never was.
std::pair<std::int64_t, platform::Error> prunedEnd() {
    std::int64_t end = 0;
    const std::function<void(PGresult*)> onRow = [&end](PGresult* row) {
        end = BinaryInteger(row, 0);
    };
    const sqlOutcome outcome = runOnce(kPrunedEnd, {}, &onRow);
    return {end, outcome.error};
}

// Takes the rows into the cursor; rows beyond its horizon that were pruned are missed.
polledChanges takeChanges(changeCursor& cursor, const std::vector<changeRow>& rows,
                          std::int64_t pruned) {
    polledChanges polled;
    for (const changeRow& row : rows) {
        if (cursor.Take(row.change)) {
            polled.changes.push_back(row.stored);
        }
    }
    if (pruned > cursor.Horizon()) {
        polled.missed = true;
        cursor.Pass(pruned);
    }
    return polled;
}

// Appends the change rows `statement` reads to `rows`.
sqlOutcome readChanges(preparedSql statement, const std::vector<sqlParameter>& parameters,
                       std::vector<changeRow>& rows) {
    const std::function<void(PGresult*)> onRow = [&rows](PGresult* row) {
        rows.push_back(changeRow{BinaryInteger(row, 0),
                                 storedChange{BinaryInteger(row, 1), BinaryInteger(row, 2)}});
    };
    return runOnce(statement, parameters, &onRow);
}

// The rows of the late numbers; nothing to read when none is late.
sqlOutcome readLateChanges(const changeCursor& cursor, std::vector<changeRow>& rows) {
    const std::vector<std::int64_t> late = cursor.Late();
    if (late.empty()) {
        return {};
    }
    const std::string list = fmt::format("{{{}}}", fmt::join(late, ","));
    return readChanges(kLateChanges, {sqlParameter::IntegerArray(list)}, rows);
}

// The database's transaction numbers now; none when it cannot tell (a database without them
// gives late numbers up only after the keep time).
std::optional<changeCursor::transactions> transactionsNow() {
    std::optional<changeCursor::transactions> seen;
    const std::function<void(PGresult*)> onRow = [&seen](PGresult* row) {
        seen = changeCursor::transactions{BinaryInteger(row, 0), BinaryInteger(row, 1)};
    };
    if (runOnce(kTransactions, {}, &onRow).error) {
        return std::nullopt;
    }
    return seen;
}

// Removes the rows up to `end` and marks them removed.
[[nodiscard]] platform::Error pruneUpTo(std::int64_t end) {
    const std::vector<sqlParameter> bound = {sqlParameter::Integer(end)};
    return runTransaction([&bound](const pgPool::lease& conn) {
               sqlOutcome marked = conn->Execute(kMarkPruned, bound);
               return marked.error ? marked : conn->Execute(kPruneRows, bound);
           })
        .error;
}

[[nodiscard]] platform::Error startCursor() {
    std::int64_t end = 0;
    const std::function<void(PGresult*)> onRow = [&end](PGresult* row) {
        end = BinaryInteger(row, 0);
    };
    sqlOutcome outcome = runOnce(kChangeEnd, {}, &onRow);
    if (!outcome.error) {
        std::lock_guard guard(theStore().cursorLock);
        theStore().cursor.Start(end);
    }
    return outcome.error;
}

}  // namespace

bool PostgresSelected() {
    return configMap::GetStringOf(kDriverSetting) == "postgres" &&
           (!configMap::GetStringOf(kConninfoSetting).empty() ||
            !configMap::GetStringOf(kConninfoFileSetting).empty());
}

std::int32_t PostgresPollMillis() {
    return positiveSetting(kPollSetting, kDefaultPollMillis, kBadPoll);
}

void OpenPostgresStore() {
    const std::int32_t keep = keepSeconds();
    postgresStore& opened = theStore();
    {
        std::lock_guard guard(opened.cursorLock);
        opened.retention = changeRetention(std::chrono::seconds(keep));
        opened.cursor = changeCursor(kGapPatience, std::chrono::seconds(keep), kLateKept);
    }
    platform::Error error = createSchema();
    if (!error) {
        error = startCursor();
    }
    if (error) {
        const std::string message =
            fmt::format(kUnreachable, opened.target.host, opened.target.database);
        platform::process::WriteStderr(fmt::format(kUnreachableConsole, message, *error));
        platform::logging::Fatal(message, platform::logging::Reason{*error});
    }
    platform::logging::Infof(kConnected, opened.target.host, opened.target.database);
}

platform::Error saveToPostgres(const IHandelSerialization& node) {
    const std::optional<nodeChange> change = node.Change();
    if (!change || change->clear) {
        return logged(node.GetNodeID(), sqlOutcome{kNoRevision, ""});
    }
    return appendThroughFailover(node.GetNodeID(), *change);
}

platform::Error deleteFromPostgres(const IHandelSerialization& node) {
    return clearThroughFailover(node.GetNodeID());
}

// A batch is one transaction: its appends and clears in the order given (ascending node IDs, so
// that two batches never wait for each other crosswise), committed together or rolled back.
platform::Error saveBatchToPostgres(const std::vector<const IHandelSerialization*>& nodes) {
    std::vector<std::pair<std::int64_t, nodeChange>> changes;
    changes.reserve(nodes.size());
    for (const IHandelSerialization* node : nodes) {
        std::optional<nodeChange> change = node->Change();
        if (!change || change->compact) {
            return logged(node->GetNodeID(), sqlOutcome{kNoRevision, ""});
        }
        changes.emplace_back(node->GetNodeID(), std::move(*change));
    }
    bool taken = false;
    const sqlOutcome outcome = runTransactionOnce([&](const pgPool::lease& conn) {
        taken = false;
        for (const auto& [nodeID, change] : changes) {
            const std::vector<sqlParameter> id = {sqlParameter::Integer(nodeID)};
            if (change.clear) {
                clearTry attempt;
                if (sqlOutcome cleared = clearRows(conn, id, attempt); cleared.error) {
                    return cleared;
                }
                continue;
            }
            sqlOutcome added = conn->Execute(
                kAppend,
                {sqlParameter::Integer(nodeID), sqlParameter::Integer(change.revNbr),
                 sqlParameter::Bytes(change.keyName), sqlParameter::Bytes(change.revision)});
            if (added.sqlState == kUniqueViolation || (!added.error && added.rows == 0)) {
                taken = true;
                return sqlOutcome{std::string(kRevisionTaken), ""};
            }
            if (added.error) {
                return added;
            }
        }
        return sqlOutcome{};
    });
    if (taken) {
        return std::string(kRevisionTaken);
    }
    return changeOutcome(changes.front().first, outcome);
}

fetchedNode FetchPostgresNode(std::int64_t nodeID) {
    documentBuilder builder;
    const std::function<void(PGresult*)> onRow = [&builder](PGresult* row) {
        builder.Add(BinaryInteger(row, 0), BinaryBytes(row, 1), BinaryBytes(row, 2));
    };
    // A try that broke off in the middle of the rows is started over with none.
    const sqlOutcome outcome = throughFailover([&] {
        builder = documentBuilder();
        return runAttempt(kNodeRows, {sqlParameter::Integer(nodeID)}, &onRow);
    });
    if (outcome.error) {
        return {std::nullopt, outcome.error};
    }
    if (builder.Empty()) {
        return {std::nullopt, std::nullopt};
    }
    return {builder.Finish(), std::nullopt};
}

std::string loadFromPostgres(std::int64_t nodeID) {
    fetchedNode fetched = FetchPostgresNode(nodeID);
    if (fetched.error) {
        platform::logging::Fatal(kReadFailed, platform::logging::Reason{*fetched.error});
    }
    return std::move(fetched.document).value_or("");
}

std::pair<std::vector<std::int64_t>, platform::Error> PostgresNodeIDs() {
    std::vector<std::int64_t> ids;
    const std::function<void(PGresult*)> onRow = [&ids](PGresult* row) {
        ids.push_back(BinaryInteger(row, 0));
    };
    const sqlOutcome outcome = runUnbounded(kNodeIds, onRow);
    return {std::move(ids), outcome.error};
}

std::vector<std::int64_t> ListPostgresNodes() {
    auto [ids, error] = PostgresNodeIDs();
    if (error) {
        throw platform::process::Panic(kReadFailed, *error);
    }
    return ids;
}

void StreamPostgresNodes(
    const std::function<void(std::int64_t nodeID, std::string document)>& onNode) {
    documentBuilder builder;
    const std::function<void(PGresult*)> onRow = [&](PGresult* row) {
        const std::int64_t previous = builder.NodeID();
        if (auto finished =
                builder.Add(BinaryInteger(row, 0), BinaryBytes(row, 1), BinaryBytes(row, 2))) {
            onNode(previous, std::move(*finished));
        }
    };
    const sqlOutcome outcome = runUnbounded(kAllRows, onRow);
    if (outcome.error) {
        throw platform::process::Panic(kReadFailed, *outcome.error);
    }
    if (!builder.Empty()) {
        const std::int64_t last = builder.NodeID();
        onNode(last, builder.Finish());
    }
}

// The transactions are read before the rows, so that a late number whose transactions had all
// ended then and that the rows do not hold never comes.
polledChanges PollPostgresChanges() {
    postgresStore& opened = theStore();
    std::lock_guard guard(opened.cursorLock);
    changeCursor& cursor = opened.cursor;
    const std::optional<changeCursor::transactions> seen =
        cursor.Waiting() ? transactionsNow() : std::nullopt;
    std::vector<changeRow> rows;
    polledChanges polled;
    polled.error =
        readChanges(kChangesAfter, {sqlParameter::Integer(cursor.Horizon())}, rows).error;
    if (!polled.error) {
        polled.error = readLateChanges(cursor, rows).error;
    }
    std::int64_t pruned = 0;
    // Read after the rows: a prune beyond the horizon that took rows before they were read shows.
    if (!polled.error) {
        std::tie(pruned, polled.error) = prunedEnd();
    }
    const auto now = changeCursor::clock::now();
    if (!polled.error) {
        polled = takeChanges(cursor, rows, pruned);
        opened.prunedEnd = pruned;
        polled.missed = cursor.Settle(now, seen) || polled.missed;
    }
    polled.missed = cursor.Advance(now, seen) || polled.missed;
    opened.retention.Note(now, cursor.Horizon());
    return polled;
}

platform::Error PrunePostgresChanges(std::chrono::milliseconds budget) {
    const auto until = changeRetention::clock::now() + budget;
    postgresStore& opened = theStore();
    std::int64_t end = 0;
    std::int64_t bound = 0;
    {
        std::lock_guard guard(opened.cursorLock);
        end = opened.prunedEnd;
        bound = opened.retention.PruneBound(changeRetention::clock::now());
    }
    while (end < bound && changeRetention::clock::now() < until) {
        const std::int64_t next = std::min(bound, end + kPruneBatchRows);
        if (platform::Error error = pruneUpTo(next)) {
            return error;
        }
        end = next;
    }
    std::lock_guard guard(opened.cursorLock);
    opened.prunedEnd = std::max(opened.prunedEnd, end);
    return std::nullopt;
}

}  // namespace serdeHandling
