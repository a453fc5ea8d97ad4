#include "tessaran/stage0_ext1.hpp"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/logging/logging.hpp"
#include "platform/process/error.hpp"
#include "platform/process/panic.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/changeFollower.hpp"
#include "tessaran_utils/bTreeHandling/journalReplay.hpp"
#include "tessaran_utils/bTreeHandling/loadArena.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/postgresDriver.hpp"
#include "utils/configMap/configMap.hpp"

namespace stage0_ext1 {
namespace {

constexpr const char* kCannotList = "Can not load node files!";
constexpr const char* kCorruptName = "Corrupt file name -> ({})";
constexpr const char* kLeftoverRemoved =
    "Removed the leftover of an interrupted save from the storage -> ({})";
constexpr const char* kLeftoverKept =
    "Could not remove the leftover of an interrupted save from the storage -> ({})";
constexpr const char* kEmptyStorage = "The backend storage was empty - Nothing loaded";
constexpr const char* kRootLoaded =
    "The following node was loaded as root -> (ID: {}) | (Orig Key Name: {})";
constexpr const char* kTaskProblem =
    "Problem by parallel deserialization -> (ID: {}) | (Orig Err: {})";
constexpr const char* kNotAllLoaded =
    "Not all nodes could be deserialized (only: {}) - Start aborted";
constexpr const char* kAllLoaded = "All nodes could be loaded | Loaded -> {}";
constexpr std::string_view kNodeSuffix = ".json";
constexpr unsigned kMaxWorkers = 16;

using nodePointer = std::unique_ptr<bTreeHandling::nodeContainer>;

std::optional<std::int64_t> parseEntryName(std::string_view name) {
    return platform::text::ParseInt64(name.substr(0, name.find(kNodeSuffix)));
}

void removeLeftover(const std::string& directory, std::string_view name,
                    const ListingCalls& calls) {
    const std::string path = directory + "/" + std::string(name);
    if (calls.removeEntry(path.c_str()) != 0) {
        platform::logging::Warningf(platform::logging::Reason{platform::SystemReason(errno)},
                                    kLeftoverKept, name);
        return;
    }
    platform::logging::Warningf(kLeftoverRemoved, name);
}

// The IDs of the directory's entries, sorted. Entries are read straight into IDs: ordering the
// names themselves would only decide which of several bad names is reported, so only the bad ones
// are kept, and the first of them in byte order is reported.
std::vector<std::int64_t> listSortedIds(const std::string& directory, const ListingCalls& calls) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        throw platform::process::Panic(kCannotList);
    }
    std::vector<std::int64_t> ids;
    std::vector<std::string> corrupt;
    for (;;) {
        // readdir tells the end of the listing from a failed read only by errno.
        errno = 0;
        const dirent* entry = calls.readEntry(listing);
        if (entry == nullptr) {
            if (errno != 0) {
                platform::logging::Fatal(kCannotList,
                                         platform::logging::Reason{platform::SystemReason(errno)});
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (serdeHandling::IsJournalFile(name)) {
            continue;
        }
        if (serdeHandling::IsLeftoverTemporary(name)) {
            removeLeftover(directory, name, calls);
            continue;
        }
        if (const auto id = parseEntryName(name)) {
            ids.push_back(*id);
        } else {
            corrupt.emplace_back(name);
        }
    }
    // Nothing was written through the listing; a failed close loses nothing.
    static_cast<void>(::closedir(listing));
    if (!corrupt.empty()) {
        throw platform::process::Panic(
            fmt::format(kCorruptName, *std::min_element(corrupt.begin(), corrupt.end())));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The positions 0..count-1 medians first: of each side of rootSide, then of the halves, and so on.
std::vector<std::size_t> balancedIndexOrder(std::size_t count, std::size_t rootSide) {
    std::vector<std::size_t> order;
    order.reserve(count);
    std::deque<std::pair<std::size_t, std::size_t>> ranges = {{0, rootSide}, {rootSide, count}};
    while (!ranges.empty()) {
        const auto [begin, end] = ranges.front();
        ranges.pop_front();
        if (begin == end) {
            continue;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        order.push_back(middle);
        ranges.emplace_back(begin, middle);
        ranges.emplace_back(middle + 1, end);
    }
    return order;
}

struct nodeLoaderController {
    bTreeHandling::IBtreeController* initBtree = nullptr;
    std::int64_t rootNodeID = 0;
    std::vector<std::int64_t> nodeListSlice;
    std::int64_t nodeListLenght = 0;
    std::int64_t nodeCounter = 0;
    std::mutex lockController;

    void fillTree();
    // The same for a store in a database: the rows are read in one pass, node by node.
    void fillTreeFromDatabase();

  private:
    void loadRoot(serdeHandling::LoaderOperation loader);
    std::vector<nodePointer> decodeAll(serdeHandling::LoaderOperation loader);
    // Links the decoded nodes below the root, medians first, and counts them.
    void linkAll(std::vector<nodePointer> decoded);
};

void nodeLoaderController::loadRoot(serdeHandling::LoaderOperation loader) {
    nodePointer root = bTreeHandling::CreateContainerFromSource(loader(rootNodeID));
    platform::logging::Infof(kRootLoaded, root->GetID(), root->GetOrigKeyName());
    initBtree->InsertContainer(std::move(root));
}

// The content of a node's file through the loader operation; the file driver's reads go into the
// worker's reused buffer.
std::string_view readNode(serdeHandling::LoaderOperation loader, std::int64_t nodeID,
                          std::string& buffer) {
    if (loader == serdeHandling::loadContainerFormDisk) {
        serdeHandling::LoadContainerInto(nodeID, buffer);
    } else {
        buffer = loader(nodeID);
    }
    return buffer;
}

// Reads and decodes the files of nodeListSlice on a bounded set of workers, each node into the
// slot of its ID; a slot stays empty when its document could not be decoded. Each worker cuts
// its nodes from an arena of its own.
std::vector<nodePointer> nodeLoaderController::decodeAll(serdeHandling::LoaderOperation loader) {
    const std::vector<std::int64_t>& ids = nodeListSlice;
    std::vector<nodePointer> decoded(ids.size());
    std::atomic<std::size_t> next = 0;
    const auto work = [&] {
        bTreeHandling::loadArena arena;
        std::string buffer;
        for (std::size_t i = next++; i < ids.size(); i = next++) {
            try {
                decoded[i] = bTreeHandling::CreateContainerFromSource(
                    readNode(loader, ids[i], buffer), &arena);
            } catch (const std::exception& e) {
                platform::logging::Warningf(kTaskProblem, ids[i], e.what());
            }
        }
    };
    const unsigned workers =
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
    std::vector<std::thread> tasks;
    for (unsigned w = 0; w < workers && w < ids.size(); ++w) {
        tasks.push_back(platform::process::Spawn(work));
    }
    for (auto& task : tasks) {
        task.join();
    }
    return decoded;
}

void nodeLoaderController::linkAll(std::vector<nodePointer> decoded) {
    std::lock_guard lock(lockController);
    const auto failed =
        static_cast<std::int64_t>(std::count(decoded.begin(), decoded.end(), nullptr));
    auto* tree = dynamic_cast<bTreeHandling::btree*>(initBtree);
    if (tree != nullptr && tree->LinkSortedBelowRoot(decoded)) {
        nodeCounter += nodeListLenght - failed;
        return;
    }
    // Duplicate IDs, a document whose node_id differs from its name, or a failed decode: one
    // node after the other, medians first.
    const std::size_t rootSide = static_cast<std::size_t>(
        std::lower_bound(nodeListSlice.begin(), nodeListSlice.end(), rootNodeID) -
        nodeListSlice.begin());
    for (const std::size_t i : balancedIndexOrder(nodeListSlice.size(), rootSide)) {
        if (decoded[i]) {
            initBtree->InsertContainer(std::move(decoded[i]));
            ++nodeCounter;
        }
    }
}

void nodeLoaderController::fillTree() {
    const serdeHandling::LoaderOperation loader = serdeHandling::LoaderFactory();
    if (nodeListLenght == 0 && rootNodeID == 0) {
        platform::logging::Info(kEmptyStorage);
        return;
    }
    loadRoot(loader);
    linkAll(decodeAll(loader));
    if (nodeCounter != nodeListLenght) {
        platform::logging::Fatalf(kNotAllLoaded, nodeCounter);
    }
    platform::logging::Infof(kAllLoaded, nodeListLenght);
}

void nodeLoaderController::fillTreeFromDatabase() {
    if (nodeListLenght == 0 && rootNodeID == 0) {
        platform::logging::Info(kEmptyStorage);
        return;
    }
    std::vector<nodePointer> decoded(nodeListSlice.size());
    nodePointer root;
    serdeHandling::StreamPostgresNodes([&](std::int64_t nodeID, const std::string& document) {
        if (nodeID == rootNodeID) {
            root = bTreeHandling::CreateContainerFromSource(document);
            return;
        }
        const auto at = std::lower_bound(nodeListSlice.begin(), nodeListSlice.end(), nodeID);
        if (at == nodeListSlice.end() || *at != nodeID) {
            return;  // stored after the listing; the change poller brings it in
        }
        try {
            decoded[static_cast<std::size_t>(at - nodeListSlice.begin())] =
                bTreeHandling::CreateContainerFromSource(document);
        } catch (const std::exception& e) {
            platform::logging::Warningf(kTaskProblem, nodeID, e.what());
        }
    });
    if (!root) {
        throw platform::process::Panic(fmt::format(kNotAllLoaded, 0));
    }
    platform::logging::Infof(kRootLoaded, root->GetID(), root->GetOrigKeyName());
    initBtree->InsertContainer(std::move(root));
    std::lock_guard lock(lockController);
    for (const std::int64_t id : balancedLinkOrder(nodeListSlice, rootNodeID)) {
        const auto at = std::lower_bound(nodeListSlice.begin(), nodeListSlice.end(), id);
        nodePointer& node = decoded[static_cast<std::size_t>(at - nodeListSlice.begin())];
        if (node) {
            initBtree->InsertContainer(std::move(node));
            ++nodeCounter;
        }
    }
    if (nodeCounter != nodeListLenght) {
        platform::logging::Fatalf(kNotAllLoaded, nodeCounter);
    }
    platform::logging::Infof(kAllLoaded, nodeListLenght);
}

// The node IDs of the database split like those of a directory: the median is the root.
std::pair<std::vector<std::int64_t>, std::int64_t> databaseNodeListWithRoot() {
    std::vector<std::int64_t> ids = serdeHandling::ListPostgresNodes();
    if (ids.empty()) {
        return {{}, 0};
    }
    const auto root = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
    const std::int64_t rootID = *root;
    ids.erase(root);
    return {std::move(ids), rootID};
}

}  // namespace

namespace {

// Written once by the start-up task before serving begins.
loadReport loaded;

}  // namespace

std::pair<std::vector<std::int64_t>, std::int64_t> getNodeListWithRoot() {
    return getNodeListWithRoot(configMap::GetStringOf("storage_target"), ListingCalls{});
}

std::pair<std::vector<std::int64_t>, std::int64_t> getNodeListWithRoot(const std::string& directory,
                                                                       const ListingCalls& calls) {
    std::vector<std::int64_t> ids = listSortedIds(directory, calls);
    if (ids.empty()) {
        return {{}, 0};
    }
    const auto root = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
    const std::int64_t rootID = *root;
    ids.erase(root);
    return {std::move(ids), rootID};
}

std::vector<std::int64_t> balancedLinkOrder(const std::vector<std::int64_t>& sortedIds,
                                            std::int64_t rootID) {
    const std::size_t rootSide = static_cast<std::size_t>(
        std::lower_bound(sortedIds.begin(), sortedIds.end(), rootID) - sortedIds.begin());
    std::vector<std::int64_t> order;
    order.reserve(sortedIds.size());
    for (const std::size_t i : balancedIndexOrder(sortedIds.size(), rootSide)) {
        order.push_back(sortedIds[i]);
    }
    return order;
}

const loadReport& lastLoad() {
    return loaded;
}

namespace {

void loadFromDatabase(nodeLoaderController& controller) {
    serdeHandling::OpenPostgresStore();
    auto [list, root] = databaseNodeListWithRoot();
    controller.nodeListSlice = std::move(list);
    controller.rootNodeID = root;
    controller.nodeListLenght = static_cast<std::int64_t>(controller.nodeListSlice.size());
    controller.fillTreeFromDatabase();
    bTreeHandling::StartChangeFollower();
}

// The node files first, then the journal's records on top of them.
void loadFromDirectory(nodeLoaderController& controller) {
    auto [list, root] = getNodeListWithRoot();
    controller.nodeListSlice = std::move(list);
    controller.rootNodeID = root;
    controller.nodeListLenght = static_cast<std::int64_t>(controller.nodeListSlice.size());
    controller.fillTree();
    bTreeHandling::journalReplay replay(bTreeHandling::binTree);
    serdeHandling::RecoverJournal(
        [&replay](const serdeHandling::journalRecord& record) { return replay.Apply(record); });
}

}  // namespace

void initializeBtree() {
    const auto start = std::chrono::steady_clock::now();
    nodeLoaderController controller;
    controller.initBtree = &bTreeHandling::NewBtree();
    if (serdeHandling::DatabaseStore()) {
        loadFromDatabase(controller);
    } else {
        loadFromDirectory(controller);
    }
    // The workers' temporaries were freed into the allocator's per-thread arenas; give their
    // pages back rather than keep them resident for the life of the process.
    ::malloc_trim(0);
    loaded.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loaded.nodes = controller.nodeListLenght + (controller.rootNodeID != 0 ? 1 : 0);
}

}  // namespace stage0_ext1
