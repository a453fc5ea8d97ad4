/*
 * Keeps an object's members sorted by name and destroys nested values without deep recursion.
 * Lookup and insertion share one binary search, so the sort order must hold after every change.
 * The destructor moves nested containers to a heap list and empties them one at a time.
 */
#include "platform/json/value.hpp"

#include <algorithm>
#include <utility>

namespace platform::json {

namespace {

auto lowerBound(const std::vector<Member>& members, std::string_view name) {
    return std::lower_bound(members.begin(), members.end(), name,
                            [](const Member& member, std::string_view wanted) {
                                return std::string_view(member.name) < wanted;
                            });
}

bool isNonEmptyContainer(const Value& value) {
    return (value.Type() == Kind::kArray && !value.AsArray().empty()) ||
           (value.Type() == Kind::kObject && !value.AsObject().Empty());
}

}  // namespace

const Value* Object::Find(std::string_view name) const {
    const auto it = lowerBound(members_, name);
    // The search yields the first name not less than the wanted one, which may be a different name
    // or the end; hence both checks.
    return it != members_.end() && it->name == name ? &it->value : nullptr;
}

Value* Object::Find(std::string_view name) {
    return const_cast<Value*>(std::as_const(*this).Find(name));
}

void Object::Set(std::string name, Value value) {
    const auto it = lowerBound(members_, name);
    if (it != members_.end() && it->name == name) {
        members_[static_cast<std::size_t>(it - members_.begin())].value = std::move(value);
        return;
    }
    // The search result is also the place that keeps the order: "b" goes before "c" in a, c.
    members_.insert(it, Member{std::move(name), std::move(value)});
}

Object::const_iterator Object::begin() const {
    return members_.begin();
}
Object::const_iterator Object::end() const {
    return members_.end();
}

Value::~Value() {
    if (isNonEmptyContainer(*this)) {
        releaseChildren();
    }
}

void Value::releaseChildren() {
    std::vector<Value> pending;
    const auto takeFrom = [&pending](Value& parent) {
        if (parent.Type() == Kind::kArray) {
            for (Value& child : parent.AsArray()) {
                if (isNonEmptyContainer(child)) {
                    // Moving a child out leaves an empty container behind, so the parent's own
                    // destruction finds nothing to descend into.
                    pending.push_back(std::move(child));
                }
            }
            return;
        }
        if (parent.Type() == Kind::kObject) {
            for (Member& member : parent.AsObject().members_) {
                if (isNonEmptyContainer(member.value)) {
                    pending.push_back(std::move(member.value));
                }
            }
        }
    };
    takeFrom(*this);
    while (!pending.empty()) {
        Value next = std::move(pending.back());
        pending.pop_back();
        // Once its nested containers are taken, next is destroyed at the end of this pass without
        // starting another release loop.
        takeFrom(next);
    }
}

}  // namespace platform::json
