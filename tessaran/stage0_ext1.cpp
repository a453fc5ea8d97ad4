#include "tessaran/stage0_ext1.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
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

// Called with the ID of every entry as the listing goes.
using entrySink = std::function<void(std::int64_t)>;

// The IDs of the directory's entries, sorted. Entries are read straight into IDs: ordering the
// names themselves would only decide which of several bad names is reported, so only the bad ones
// are kept, and the first of them in byte order is reported.
std::vector<std::int64_t> listSortedIds(const std::string& directory, const ListingCalls& calls,
                                        const entrySink& onEntry) {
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
            if (onEntry) {
                onEntry(*id);
            }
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

// Sorted IDs without their median, and the median, which becomes the root (0 when there are none).
std::pair<std::vector<std::int64_t>, std::int64_t> splitAtMedian(std::vector<std::int64_t> ids) {
    if (ids.empty()) {
        return {{}, 0};
    }
    const auto root = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
    const std::int64_t rootID = *root;
    ids.erase(root);
    return {std::move(ids), rootID};
}

std::pair<std::vector<std::int64_t>, std::int64_t> nodeListWithRoot(const std::string& directory,
                                                                    const ListingCalls& calls,
                                                                    const entrySink& onEntry) {
    return splitAtMedian(listSortedIds(directory, calls, onEntry));
}

// Reads and decodes node files on a bounded set of workers while their IDs are still coming in,
// from the listing of the directory as it goes. The IDs are handed over in batches through one
// queue under one mutex; each worker keeps what it decoded, and what failed, to itself until
// Finish has joined it. Nothing is logged here, so the start goes on with the results in the
// order of a load that begins after the listing: the listing's own failures first, then the
// root, then the other nodes.
class aheadReader {
  public:
    using decodedNode = std::pair<std::int64_t, nodePointer>;
    struct failure {
        std::int64_t id;
        std::string reason;
        bool unreadable;  // the file, else its document
    };
    struct results {
        std::vector<decodedNode> decoded;  // sorted by ID
        std::vector<failure> failed;
    };

    explicit aheadReader(serdeHandling::LoaderOperation loader);
    aheadReader(const aheadReader&) = delete;
    aheadReader& operator=(const aheadReader&) = delete;
    // Drops what is still queued and joins the workers, unless Finish did.
    ~aheadReader();

    void Add(std::int64_t id);
    // Waits until every file handed over is read and decoded.
    results Finish();

  private:
    static constexpr std::size_t kBatch = 256;
    struct worker {
        results own;
        bTreeHandling::loadArena arena;
        std::string buffer;
    };

    void handOver();
    void close(bool dropQueued);
    bool nextBatch(std::vector<std::int64_t>& batch);
    void run(worker& self);
    void decode(worker& self, std::int64_t id);

    const serdeHandling::LoaderOperation loader_;
    std::vector<std::int64_t> pending_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::vector<std::int64_t>> queued_;
    bool closed_ = false;
    std::vector<std::unique_ptr<worker>> workers_;
    std::vector<std::thread> threads_;
};

aheadReader::aheadReader(serdeHandling::LoaderOperation loader) : loader_(loader) {
    const unsigned count =
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
    for (unsigned w = 0; w < count; ++w) {
        workers_.push_back(std::make_unique<worker>());
        threads_.push_back(
            platform::process::Spawn([this, self = workers_.back().get()] { run(*self); }));
    }
}

aheadReader::~aheadReader() {
    close(true);
}

void aheadReader::Add(std::int64_t id) {
    pending_.push_back(id);
    if (pending_.size() == kBatch) {
        handOver();
    }
}

void aheadReader::handOver() {
    {
        const std::lock_guard lock(lock_);
        queued_.push_back(std::move(pending_));
    }
    pending_.clear();
    pending_.reserve(kBatch);
    ready_.notify_one();
}

void aheadReader::close(bool dropQueued) {
    {
        const std::lock_guard lock(lock_);
        closed_ = true;
        if (dropQueued) {
            queued_.clear();
        }
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool aheadReader::nextBatch(std::vector<std::int64_t>& batch) {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [this] { return !queued_.empty() || closed_; });
    if (queued_.empty()) {
        return false;
    }
    batch = std::move(queued_.front());
    queued_.pop_front();
    return true;
}

void aheadReader::run(worker& self) {
    std::vector<std::int64_t> batch;
    while (nextBatch(batch)) {
        for (const std::int64_t id : batch) {
            decode(self, id);
        }
    }
}

// The file driver's reads go into the worker's reused buffer and report a file that cannot be
// read instead of ending the start at once.
void aheadReader::decode(worker& self, std::int64_t id) {
    if (loader_ != serdeHandling::loadContainerFormDisk) {
        self.buffer = loader_(id);
    } else if (auto error = serdeHandling::ReadNodeFileInto(id, self.buffer)) {
        self.own.failed.push_back({id, std::move(*error), true});
        return;
    }
    try {
        self.own.decoded.emplace_back(
            id, bTreeHandling::CreateContainerFromSource(self.buffer, &self.arena));
    } catch (const std::exception& e) {
        self.own.failed.push_back({id, e.what(), false});
    }
}

aheadReader::results aheadReader::Finish() {
    if (!pending_.empty()) {
        handOver();
    }
    close(false);
    results all;
    for (const auto& self : workers_) {
        std::move(self->own.decoded.begin(), self->own.decoded.end(),
                  std::back_inserter(all.decoded));
        std::move(self->own.failed.begin(), self->own.failed.end(), std::back_inserter(all.failed));
    }
    workers_.clear();
    std::sort(all.decoded.begin(), all.decoded.end(),
              [](const decodedNode& a, const decodedNode& b) { return a.first < b.first; });
    return all;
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

    // With the files that `ahead` read while the directory was listed, or none.
    void fillTree(std::unique_ptr<aheadReader> ahead);
    // The same for a store in a database: the rows are read in one pass, node by node.
    void fillTreeFromDatabase();

  private:
    // Takes the root out of the results and links it; its file or document failing ends the
    // start as loading it alone would.
    void loadRoot(aheadReader::results& read);
    // The warnings of the other documents that could not be decoded; a file that could not be
    // read ends the start.
    void reportFailures(const std::vector<aheadReader::failure>& failed) const;
    // Links the decoded nodes below the root, medians first, and counts them.
    void linkAll(std::vector<aheadReader::decodedNode> decoded);
};

void nodeLoaderController::loadRoot(aheadReader::results& read) {
    auto& decoded = read.decoded;
    const auto at = std::lower_bound(
        decoded.begin(), decoded.end(), rootNodeID,
        [](const aheadReader::decodedNode& node, std::int64_t id) { return node.first < id; });
    if (at == decoded.end() || at->first != rootNodeID) {
        const auto failed = std::find_if(read.failed.begin(), read.failed.end(),
                                         [this](const auto& f) { return f.id == rootNodeID; });
        if (failed->unreadable) {
            serdeHandling::FailedLoad(rootNodeID, failed->reason);
        }
        throw platform::process::Panic(failed->reason);
    }
    nodePointer root = std::move(at->second);
    decoded.erase(at);
    platform::logging::Infof(kRootLoaded, root->GetID(), root->GetOrigKeyName());
    initBtree->InsertContainer(std::move(root));
}

void nodeLoaderController::reportFailures(const std::vector<aheadReader::failure>& failed) const {
    for (const auto& f : failed) {
        if (!f.unreadable) {
            platform::logging::Warningf(kTaskProblem, f.id, f.reason);
        }
    }
    for (const auto& f : failed) {
        if (f.unreadable) {
            serdeHandling::FailedLoad(f.id, f.reason);
        }
    }
}

void nodeLoaderController::linkAll(std::vector<aheadReader::decodedNode> decoded) {
    // The slot of every listed ID, empty where its file failed; both lists are sorted.
    std::vector<nodePointer> slots(nodeListSlice.size());
    auto next = decoded.begin();
    for (std::size_t i = 0; i < slots.size() && next != decoded.end(); ++i) {
        if (next->first == nodeListSlice[i]) {
            slots[i] = std::move(next->second);
            ++next;
        }
    }
    decoded.clear();
    std::lock_guard lock(lockController);
    const auto failed = static_cast<std::int64_t>(std::count(slots.begin(), slots.end(), nullptr));
    auto* tree = dynamic_cast<bTreeHandling::btree*>(initBtree);
    if (tree != nullptr && tree->LinkSortedBelowRoot(slots)) {
        nodeCounter += nodeListLenght - failed;
        return;
    }
    // Duplicate IDs, a document whose node_id differs from its name, or a failed decode: one
    // node after the other, medians first.
    const std::size_t rootSide = static_cast<std::size_t>(
        std::lower_bound(nodeListSlice.begin(), nodeListSlice.end(), rootNodeID) -
        nodeListSlice.begin());
    for (const std::size_t i : balancedIndexOrder(nodeListSlice.size(), rootSide)) {
        if (slots[i]) {
            initBtree->InsertContainer(std::move(slots[i]));
            ++nodeCounter;
        }
    }
}

void nodeLoaderController::fillTree(std::unique_ptr<aheadReader> ahead) {
    const serdeHandling::LoaderOperation loader = serdeHandling::LoaderFactory();
    if (nodeListLenght == 0 && rootNodeID == 0) {
        platform::logging::Info(kEmptyStorage);
        return;
    }
    if (!ahead) {
        ahead = std::make_unique<aheadReader>(loader);
        ahead->Add(rootNodeID);
        for (const std::int64_t id : nodeListSlice) {
            ahead->Add(id);
        }
    }
    aheadReader::results read = ahead->Finish();
    loadRoot(read);
    reportFailures(read.failed);
    linkAll(std::move(read.decoded));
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
    return splitAtMedian(serdeHandling::ListPostgresNodes());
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
    return nodeListWithRoot(directory, calls, entrySink());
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
bool fileDriverSelected() {
    try {
        return serdeHandling::LoaderFactory() == serdeHandling::loadContainerFormDisk;
    } catch (const platform::process::Panic&) {
        return false;  // fillTree raises it again, where a load has to
    }
}

// The file driver's files are read while the directory is listed; a driver setting that is not
// usable raises its exception after the listing, in fillTree.
void loadFromDirectory(nodeLoaderController& controller) {
    std::unique_ptr<aheadReader> ahead;
    if (fileDriverSelected()) {
        ahead = std::make_unique<aheadReader>(serdeHandling::loadContainerFormDisk);
    }
    auto [list, root] = nodeListWithRoot(
        configMap::GetStringOf("storage_target"), ListingCalls{},
        ahead ? entrySink([&ahead](std::int64_t id) { ahead->Add(id); }) : entrySink());
    controller.nodeListSlice = std::move(list);
    controller.rootNodeID = root;
    controller.nodeListLenght = static_cast<std::int64_t>(controller.nodeListSlice.size());
    controller.fillTree(std::move(ahead));
    bTreeHandling::journalReplay replay(bTreeHandling::binTree);
    serdeHandling::RecoverJournal(
        [&replay](const std::vector<serdeHandling::journalRecord>& records) {
            return replay.ApplyTogether(records);
        });
}

// A clear removes a node file and so stamps the directory's change time; the revisions it
// removed were built before it, so new ones follow it (the kernel stamps with a clock that may
// lag the precise one by a tick, hence the margin).
void raiseCreationFloorToLastClear() {
    constexpr std::int32_t kTickMargin = 20'000'000;
    struct stat directory {};
    if (::stat(configMap::GetStringOf("storage_target").c_str(), &directory) != 0) {
        return;
    }
    platform::text::Time floor{directory.st_mtim.tv_sec,
                               static_cast<std::int32_t>(directory.st_mtim.tv_nsec), 0};
    floor.nanoseconds += kTickMargin;
    if (floor.nanoseconds >= 1'000'000'000) {
        floor.nanoseconds -= 1'000'000'000;
        ++floor.unixSeconds;
    }
    bTreeHandling::RaiseCreationFloor(floor);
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
        raiseCreationFloorToLastClear();
    }
    // The workers' temporaries were freed into the allocator's per-thread arenas; give their
    // pages back rather than keep them resident for the life of the process.
    ::malloc_trim(0);
    loaded.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loaded.nodes = controller.nodeListLenght + (controller.rootNodeID != 0 ? 1 : 0);
}

}  // namespace stage0_ext1
