#pragma once
// The dynamic JSON value: null, boolean, number (a double), string, array, or object with one
// member per name kept in ascending byte order of the names. Values are move-only, and
// destroying one never recurses deeper than a few frames however deep it is nested.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/json/kind.hpp"

namespace platform::json {

class Value;
struct Member;

using Array = std::vector<Value>;

class Object {
  public:
    using const_iterator = std::vector<Member>::const_iterator;

    // The member named exactly `name`, or nullptr.
    const Value* Find(std::string_view name) const;
    Value* Find(std::string_view name);
    // Adds the member, replacing the value of a member of the same name.
    void Set(std::string name, Value value);

    // Declared here and defined below Member: the vector's members need Member complete.
    Object();
    Object(Object&&) noexcept;
    Object& operator=(Object&&) noexcept;
    ~Object();

    std::size_t Size() const;
    bool Empty() const;
    const_iterator begin() const;
    const_iterator end() const;

  private:
    friend class Value;
    std::vector<Member> members_;
};

class Value {
  public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : data_(value) {}
    template <class Number>
    requires(std::is_arithmetic_v<Number> && !std::same_as<Number, bool>) Value(Number value)
        : data_(static_cast<double>(value)) {}
    Value(std::string value) : data_(std::move(value)) {}
    Value(std::string_view value) : data_(std::string(value)) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(Array value) : data_(std::move(value)) {}
    Value(Object value) : data_(std::move(value)) {}

    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();

    Kind Type() const { return static_cast<Kind>(data_.index()); }
    bool IsNull() const { return Type() == Kind::kNull; }

    // Each accessor requires the value to be of its kind (std::bad_variant_access otherwise).
    bool AsBool() const { return std::get<bool>(data_); }
    double AsNumber() const { return std::get<double>(data_); }
    const std::string& AsString() const { return std::get<std::string>(data_); }
    const Array& AsArray() const { return std::get<Array>(data_); }
    Array& AsArray() { return std::get<Array>(data_); }
    const Object& AsObject() const { return std::get<Object>(data_); }
    Object& AsObject() { return std::get<Object>(data_); }

  private:
    // Moves the nested containers out level by level, so that no destructor call nests deeply.
    void releaseChildren();

    // The order of the alternatives follows Kind.
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_;
};

struct Member {
    std::string name;
    Value value;
};

inline Object::Object() = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::Size() const {
    return members_.size();
}
inline bool Object::Empty() const {
    return members_.empty();
}

}  // namespace platform::json
