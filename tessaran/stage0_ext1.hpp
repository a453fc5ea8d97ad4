#pragma once
// The start-up tree loader: rebuilds the process-wide tree from the node files in the storage
// directory before the HTTP server starts. The median ID becomes the root; the files are read
// and decoded by a bounded set of workers while the directory is still being listed, and the
// nodes are linked in an order that keeps the tree balanced.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace stage0_ext1 {

// Returns when the tree is complete; every failure ends the process.
void initializeBtree();

// How the start-up load went, for the metrics route.
struct loadReport {
    double seconds = 0;
    std::int64_t nodes = 0;
};
const loadReport& lastLoad();

// The IDs of the directory's entries other than the root, sorted, and the root ID: the median
// (the upper middle one for an even count), 0 when the directory is empty. Leftovers of
// interrupted saves are removed on the way.
std::pair<std::vector<std::int64_t>, std::int64_t> getNodeListWithRoot();

// The system calls the listing goes through.
struct ListingCalls {
    dirent* (*readEntry)(DIR*) = ::readdir;
    int (*removeEntry)(const char*) = std::remove;
};
// The same for the given directory. A failed read of the listing logs fatal "Can not load node
// files!" with the system's reason, as a partial listing would start the server with keys
// missing; a leftover that cannot be removed is logged and kept.
std::pair<std::vector<std::int64_t>, std::int64_t> getNodeListWithRoot(const std::string& directory,
                                                                       const ListingCalls& calls);

// The sorted IDs in the order to link them below the root so that the tree comes out balanced:
// the median of each side of the root first, then the medians of the halves, and so on.
std::vector<std::int64_t> balancedLinkOrder(const std::vector<std::int64_t>& sortedIds,
                                            std::int64_t rootID);

}  // namespace stage0_ext1
