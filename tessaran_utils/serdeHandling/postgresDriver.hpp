#pragma once
// The `postgres` driver: the store lives in a PostgreSQL (or CockroachDB) database named by the
// setting `postgres_conninfo`, one row per revision in `tessaran_revisions` with the primary key
// (node ID, revision number), so an append writes one row whatever the key's history. Every
// change also writes a row of `tessaran_changes` in the same statement; servers sharing the
// database poll that table to learn which nodes others changed, and prune its rows once they are
// older than `postgres_change_keep_sec` (see changeRetention.hpp); `tessaran_pruned_changes`
// holds the number up to which rows are gone, so that a server that lags further refreshes every
// node instead of missing changes. Only SQL both systems accept is used, and parameters are
// always bound.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/error.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"

namespace serdeHandling {

// Whether `serde_driver` is `postgres` and `postgres_conninfo` is set.
bool PostgresSelected();

// Connects, creates the tables when missing and remembers where the change table ends; raises
// platform::process::Panic for a bad `postgres_change_keep_sec`. Logs fatal "Can not reach the
// PostgreSQL store -> (Host: <host>) | (Database: <database>)" when the database cannot be reached.
void OpenPostgresStore();

[[nodiscard]] platform::Error saveToPostgres(const IHandelSerialization& node);
[[nodiscard]] platform::Error saveBatchToPostgres(
    const std::vector<const IHandelSerialization*>& nodes);
[[nodiscard]] platform::Error deleteFromPostgres(const IHandelSerialization& node);
// The node document built from the node's rows; logs fatal when they cannot be read.
std::string loadFromPostgres(std::int64_t nodeID);

// The IDs of the stored nodes, ascending; raises platform::process::Panic when they cannot be
// read.
std::vector<std::int64_t> ListPostgresNodes();
std::pair<std::vector<std::int64_t>, platform::Error> PostgresNodeIDs();
// Hands over the node documents in ascending node ID order, one at a time; raises
// platform::process::Panic when they cannot be read.
void StreamPostgresNodes(
    const std::function<void(std::int64_t nodeID, std::string document)>& onNode);

fetchedNode FetchPostgresNode(std::int64_t nodeID);

// The changes of every server (this one included) since the previous call, each once. A change
// whose number is passed over (its transaction had not committed yet) is still reported once it
// appears; a number is given up once the database tells that its transaction ended without it
// (rolled back). When rows beyond what this server had read were pruned, or a number was still
// missing after `postgres_change_keep_sec`, the result says the changes were missed.
polledChanges PollPostgresChanges();
// Prunes the rows older than `postgres_change_keep_sec`, in short transactions, until none is
// left or the budget is spent.
[[nodiscard]] platform::Error PrunePostgresChanges(std::chrono::milliseconds budget);

// `postgres_poll_millsec`, 200 when absent.
std::int32_t PostgresPollMillis();

}  // namespace serdeHandling
