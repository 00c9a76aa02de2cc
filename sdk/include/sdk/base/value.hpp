#pragma once
// The dynamic value: any JSON kind, plus the kinds a driver may build in its own code (integers
// of every width, 32-bit floats, its own records). Decoded JSON holds only the JSON kinds, with
// every number as a double. Point conversion tells the driver-built kinds apart.
//
// A Value is a plain value type: copy it freely; not synchronised.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sdk {

class Value {
public:
    enum class Kind {
        Null,
        Bool,
        Int,      // any signed integer width, held as 64 bits
        Uint,     // any unsigned integer width, held as 64 bits
        Float32,  // a 32-bit float
        Double,   // a 64-bit float; every decoded JSON number
        String,
        Array,
        Object,  // a JSON object / map: members in ascending byte order of keys
        Record,  // a driver's own record: members in declaration order
    };

    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;
    struct Record {
        std::vector<std::pair<std::string, Value>> members;
        // Defined below: comparing the members needs Value complete (clang insists).
        bool operator==(const Record& other) const;
    };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int v) : v_(std::int64_t(v)) {}
    Value(long v) : v_(std::int64_t(v)) {}
    Value(long long v) : v_(std::int64_t(v)) {}
    Value(signed char v) : v_(std::int64_t(v)) {}
    Value(short v) : v_(std::int64_t(v)) {}
    Value(unsigned v) : v_(std::uint64_t(v)) {}
    Value(unsigned long v) : v_(std::uint64_t(v)) {}
    Value(unsigned long long v) : v_(std::uint64_t(v)) {}
    Value(unsigned char v) : v_(std::uint64_t(v)) {}
    Value(unsigned short v) : v_(std::uint64_t(v)) {}
    Value(float v) : v_(v) {}
    Value(double v) : v_(v) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(Record r) : v_(std::move(r)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }
    bool isRecord() const { return kind() == Kind::Record; }
    /// Any number kind (integers of every width and both float widths).
    bool isNumber() const {
        auto k = kind();
        return k == Kind::Int || k == Kind::Uint || k == Kind::Float32 || k == Kind::Double;
    }

    // Accessors: the caller checks kind() first (std::get semantics: wrong kind throws).
    bool asBool() const { return std::get<bool>(v_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
    std::uint64_t asUint() const { return std::get<std::uint64_t>(v_); }
    float asFloat32() const { return std::get<float>(v_); }
    double asDouble() const { return std::get<double>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    std::string& asString() { return std::get<std::string>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const Object& asObject() const { return std::get<Object>(v_); }
    Object& asObject() { return std::get<Object>(v_); }
    const Record& asRecord() const { return std::get<Record>(v_); }
    Record& asRecord() { return std::get<Record>(v_); }

    /// Any number as a double (integers may round).
    double toDouble() const;

    /// Member of an object or record by exact name, or nullptr.
    const Value* find(std::string_view key) const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string,
                 Array, Object, Record>
        v_;
};

inline bool Value::Record::operator==(const Record& other) const {
    return members == other.members;
}

}  // namespace sdk
