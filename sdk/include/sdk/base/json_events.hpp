#pragma once
// JSON reading as a stream of events, for decoders that fill their own structures without
// building the whole document first. json::parse is this reader feeding a ValueBuilder, so both
// accept the same texts and fail with the same error texts (nesting limited to 10000 levels).
//
// read() is pure and thread-safe; a handler is used by one read() at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.hpp"
#include "sdk/base/value.hpp"

namespace sdk::json {

/// Receives a JSON text's events in document order. Every number arrives as a double, as
/// json::parse gives it, unless the handler asks for the exact value of integer literals (see
/// integer()). A handler returning false stops the reading ("json: parse error").
class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool v) = 0;
    virtual bool number(double v) = 0;
    /// An integer literal (no fraction, no exponent) that fits 64 bits: negative ones arrive
    /// here, the others at unsignedInteger(). By default both pass on the nearest double.
    virtual bool integer(std::int64_t v) { return number(static_cast<double>(v)); }
    virtual bool unsignedInteger(std::uint64_t v) { return number(static_cast<double>(v)); }
    /// The text may be moved from.
    virtual bool string(std::string& v) = 0;
    /// An object member's key; its value's events follow. The text may be moved from.
    virtual bool key(std::string& k) = 0;
    virtual bool startObject() = 0;
    virtual bool endObject() = 0;
    virtual bool startArray() = 0;
    virtual bool endArray() = 0;
};

/// Reads one JSON text into the handler. strict: the whole text is one value (trailing white
/// space only); otherwise reading stops after the first value. Syntax errors and nesting deeper
/// than 10000 levels fail with json::parse's texts; events already delivered stay delivered.
Result<void> read(std::string_view text, EventHandler& handler, bool strict = true);

/// Whether the text is JSON as json::parse accepts it (same error texts), keeping nothing.
Result<void> check(std::string_view text, bool strict = true);

/// Builds a dynamic Value from events (the handler behind json::parse). Objects keep the last
/// of duplicate keys. After a complete value, take() hands it over and the builder is ready for
/// the next one. With exactIntegers, integer literals that fit 64 bits become Int (negative)
/// or Uint values holding the literal's exact value; otherwise every number is a double.
class ValueBuilder final : public EventHandler {
public:
    explicit ValueBuilder(bool exactIntegers = false) : exact_(exactIntegers) {}

    bool null() override { return put(Value()); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number(double v) override { return put(Value(v)); }
    bool integer(std::int64_t v) override {
        return put(exact_ ? Value(v) : Value(static_cast<double>(v)));
    }
    bool unsignedInteger(std::uint64_t v) override {
        return put(exact_ ? Value(v) : Value(static_cast<double>(v)));
    }
    bool string(std::string& v) override { return put(Value(std::move(v))); }
    bool key(std::string& k) override;
    bool startObject() override { return open(Value(Value::Object{})); }
    bool endObject() override { return close(); }
    bool startArray() override { return open(Value(Value::Array{})); }
    bool endArray() override { return close(); }

    /// True when no container is open (a complete value, or nothing yet).
    bool complete() const { return stack_.empty(); }
    Value take() { return std::move(result_); }

private:
    struct Frame {
        Value value;
        std::string key;  // the member this container will be stored under in its parent
    };

    bool put(Value v);
    bool open(Value v);
    bool close();

    bool exact_;
    Value result_;
    std::vector<Frame> stack_;
    std::string key_;
};

}  // namespace sdk::json
