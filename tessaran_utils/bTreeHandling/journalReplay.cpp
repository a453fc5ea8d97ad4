#include "tessaran_utils/bTreeHandling/journalReplay.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

namespace bTreeHandling {
namespace {

constexpr const char* kGap = "revision {} of node {} follows {} revisions";
constexpr const char* kNotOne = "the record of node {} holds {} revisions";

}  // namespace

nodeContainer& journalReplay::nodeFor(const serdeHandling::journalRecord& record) {
    if (nodeContainer* node = tree_.find(record.nodeID)) {
        return *node;
    }
    std::unique_ptr<nodeContainer> fresh =
        nodeContainer::create(record.nodeID, record.keyName, revisionListRef());
    return *tree_.link(fresh).node;
}

std::pair<std::shared_ptr<const serdeHandling::IStoredState>, platform::Error> journalReplay::Apply(
    const serdeHandling::journalRecord& record) {
    nodeContainer& node = nodeFor(record);
    revisionListRef current = node.acquireList();
    const std::size_t count = current ? current->Count() : 0;
    std::size_t& fromFile = fromFile_.try_emplace(record.nodeID, count).first->second;
    if (record.clear) {
        fromFile = 0;
        node.publish(revisionListRef());
        return {node.snapshotWith(revisionListRef()), std::nullopt};
    }
    if (record.revNbr >= 0 && static_cast<std::size_t>(record.revNbr) < fromFile) {
        return {node.snapshotWith(std::move(current)), std::nullopt};
    }
    if (record.revNbr < 0 || static_cast<std::size_t>(record.revNbr) != count) {
        return {nullptr, fmt::format(kGap, record.revNbr, record.nodeID, count)};
    }
    revisionListRef added;
    try {
        added = decodeRevisionArray("[" + record.revision + "]");
    } catch (const std::exception& e) {
        return {nullptr, e.what()};
    }
    if (added->Count() != 1) {
        return {nullptr, fmt::format(kNotOne, record.nodeID, added->Count())};
    }
    revisionListRef next = revisionList::Appended(current.Get(), added->At(0));
    node.publish(next);
    return {node.snapshotWith(std::move(next)), std::nullopt};
}

}  // namespace bTreeHandling
