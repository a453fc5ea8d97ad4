/*
 * Turns the flat tape of a parsed document into a tree of Value objects. WalkCanonical reports
 * scalars, keys and container edges to the builder, which keeps open containers on a stack instead
 * of recursing. A finished value goes into the innermost open container, or becomes the result
 * when none is open. ReadValue builds the tree only after a read without error.
 */
#include "platform/json/reader.hpp"

#include <string>
#include <vector>

#include "platform/json/tape.hpp"

namespace platform::json {

namespace {

class ValueBuilder {
  public:
    explicit ValueBuilder(const Tape& tape) : tape_(tape) {}

    Value Result() { return std::move(result_); }

    void Scalar(const Entry& entry) {
        switch (entry.tag) {
            case Tag::kFalse:
            case Tag::kTrue:
                return place(Value(entry.tag == Tag::kTrue));
            case Tag::kNumber:
                return place(Value(entry.number));
            case Tag::kString:
                return place(Value(tape_.Text(entry)));
            default:
                return place(Value());
        }
    }
    void BeginArray() { open_.emplace_back(Array{}); }
    void BeginObject() { open_.emplace_back(Object{}); }
    void EndArray() { closeContainer(); }
    void EndObject() { closeContainer(); }
    void Key(std::string_view name) { names_.emplace_back(name); }

  private:
    // The container leaves the stack before it is placed, so that place() finds its parent on top,
    // or an empty stack for the root.
    void closeContainer() {
        Value done = std::move(open_.back());
        open_.pop_back();
        place(std::move(done));
    }

    void place(Value value) {
        if (open_.empty()) {
            result_ = std::move(value);
            return;
        }
        Value& parent = open_.back();
        if (parent.Type() == Kind::kArray) {
            parent.AsArray().push_back(std::move(value));
            return;
        }
        parent.AsObject().Set(std::move(names_.back()), std::move(value));
        names_.pop_back();
    }

    const Tape& tape_;
    std::vector<Value> open_;
    // Names still waiting for their values: for {"a":{"b":1}} it holds a and b when the 1 arrives.
    std::vector<std::string> names_;
    Value result_;
};

}  // namespace

Value ToValue(Node node) {
    ValueBuilder builder(Tape::Of(node));
    WalkCanonical(Tape::Of(node), Tape::IndexOf(node), builder);
    return builder.Result();
}

ValueResult ReadValue(std::string_view input) {
    Document document;
    ValueResult result;
    result.error = document.Read(input);
    if (!result.error) {
        // The tree copies strings and names out of the tape, so it outlives the local document.
        result.value = ToValue(document.Root());
        result.consumed = document.Consumed();
    }
    return result;
}

}  // namespace platform::json
