#include "tessaran/stage0_ext1.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/journalReplay.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "utils/configMap/configMap.hpp"

namespace stage0_ext1 {
namespace {

constexpr const char* kCannotList = "Can not load node files!";
constexpr const char* kCorruptName = "Corrupt file name -> ({})";
constexpr const char* kLeftoverRemoved =
    "Removed the leftover of an interrupted save from the storage -> ({})";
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

// The IDs of the directory's entries, sorted. Entries are read straight into IDs: ordering the
// names themselves would only decide which of several bad names is reported, so only the bad ones
// are kept, and the first of them in byte order is reported.
std::vector<std::int64_t> listSortedIds(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        throw platform::process::Panic(kCannotList);
    }
    std::vector<std::int64_t> ids;
    std::vector<std::string> corrupt;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (serdeHandling::IsJournalFile(name)) {
            continue;
        }
        if (serdeHandling::IsLeftoverTemporary(name)) {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::path(directory) / name, ignored);
            platform::logging::Warningf(kLeftoverRemoved, name);
            continue;
        }
        if (const auto id = parseEntryName(name)) {
            ids.push_back(*id);
        } else {
            corrupt.emplace_back(name);
        }
    }
    ::closedir(listing);
    if (!corrupt.empty()) {
        throw platform::process::Panic(
            fmt::format(kCorruptName, *std::min_element(corrupt.begin(), corrupt.end())));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

struct nodeLoaderController {
    bTreeHandling::IBtreeController* initBtree = nullptr;
    std::int64_t rootNodeID = 0;
    std::vector<std::int64_t> nodeListSlice;
    std::int64_t nodeListLenght = 0;
    std::int64_t nodeCounter = 0;
    std::mutex lockController;

    void fillTree();

  private:
    void loadRoot(serdeHandling::LoaderOperation loader);
    std::vector<nodePointer> decodeAll(serdeHandling::LoaderOperation loader,
                                       const std::vector<std::int64_t>& order);
};

void nodeLoaderController::loadRoot(serdeHandling::LoaderOperation loader) {
    nodePointer root = bTreeHandling::CreateContainerFromSource(loader(rootNodeID));
    platform::logging::Infof(kRootLoaded, root->GetID(), root->GetOrigKeyName());
    initBtree->InsertContainer(std::move(root));
}

// Reads and decodes the files of `order` on a bounded set of workers; a slot stays empty when
// its document could not be decoded.
std::vector<nodePointer> nodeLoaderController::decodeAll(serdeHandling::LoaderOperation loader,
                                                         const std::vector<std::int64_t>& order) {
    std::vector<nodePointer> decoded(order.size());
    std::atomic<std::size_t> next = 0;
    const auto work = [&] {
        for (std::size_t i = next++; i < order.size(); i = next++) {
            try {
                decoded[i] = bTreeHandling::CreateContainerFromSource(loader(order[i]));
            } catch (const std::exception& e) {
                platform::logging::Warningf(kTaskProblem, order[i], e.what());
            }
        }
    };
    const unsigned workers =
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
    std::vector<std::thread> tasks;
    for (unsigned w = 0; w < workers && w < order.size(); ++w) {
        tasks.push_back(platform::process::Spawn(work));
    }
    for (auto& task : tasks) {
        task.join();
    }
    return decoded;
}

void nodeLoaderController::fillTree() {
    const serdeHandling::LoaderOperation loader = serdeHandling::LoaderFactory();
    if (nodeListLenght == 0 && rootNodeID == 0) {
        platform::logging::Info(kEmptyStorage);
        return;
    }
    loadRoot(loader);
    const std::vector<std::int64_t> order = balancedLinkOrder(nodeListSlice, rootNodeID);
    std::vector<nodePointer> decoded = decodeAll(loader, order);
    {
        std::lock_guard lock(lockController);
        for (nodePointer& node : decoded) {
            if (node) {
                initBtree->InsertContainer(std::move(node));
                ++nodeCounter;
            }
        }
    }
    if (nodeCounter != nodeListLenght) {
        platform::logging::Fatalf(kNotAllLoaded, nodeCounter);
    }
    platform::logging::Infof(kAllLoaded, nodeListLenght);
}

}  // namespace

std::pair<std::vector<std::int64_t>, std::int64_t> getNodeListWithRoot() {
    std::vector<std::int64_t> ids = listSortedIds(configMap::GetStringOf("storage_target"));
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
    std::deque<std::pair<std::size_t, std::size_t>> ranges = {{0, rootSide},
                                                              {rootSide, sortedIds.size()}};
    while (!ranges.empty()) {
        const auto [begin, end] = ranges.front();
        ranges.pop_front();
        if (begin == end) {
            continue;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        order.push_back(sortedIds[middle]);
        ranges.emplace_back(begin, middle);
        ranges.emplace_back(middle + 1, end);
    }
    return order;
}

void initializeBtree() {
    nodeLoaderController controller;
    controller.initBtree = &bTreeHandling::NewBtree();
    auto [list, root] = getNodeListWithRoot();
    controller.nodeListSlice = std::move(list);
    controller.rootNodeID = root;
    controller.nodeListLenght = static_cast<std::int64_t>(controller.nodeListSlice.size());
    controller.fillTree();
    bTreeHandling::journalReplay replay(bTreeHandling::binTree);
    serdeHandling::RecoverJournal(
        [&replay](const serdeHandling::journalRecord& record) { return replay.Apply(record); });
}

}  // namespace stage0_ext1
