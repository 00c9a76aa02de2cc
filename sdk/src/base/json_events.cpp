/*
 * Feeds a JSON text through nlohmann's SAX parser and passes the events to an EventHandler,
 * without building an nlohmann document. The parser calls Reader, which limits nesting and keeps
 * the error text; read turns the outcome into a Result. ValueBuilder assembles such events into
 * one Value: a stack holds the open containers, and the last key waits in key_ until its value is
 * stored.
 */
#include "sdk/base/json_events.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sdk/base/text.hpp"

namespace sdk::json {
namespace {

// The parser's message quotes what it last read ("last read: '...'", then maybe "; expected
// ..."): a whole run of brackets or a long string of the input. Cut to a bounded quote.
std::string boundedQuote(std::string what) {
    static constexpr std::string_view kLastRead = "last read: '";
    const auto at = what.find(kLastRead);
    if (at == std::string::npos) return what;
    const auto from = at + kLastRead.size();
    // Searched from the end, because the quoted input may itself contain this text. Without an
    // expected part, the quote runs up to the message's closing apostrophe.
    auto end = what.rfind("'; expected ");
    if (end == std::string::npos || end < from)
        end = what.ends_with('\'') ? what.size() - 1 : what.size();
    if (end - from <= kQuotedInputLimit) return what;
    return what.substr(0, from) +
           cutText(std::string_view(what).substr(from, end - from), kQuotedInputLimit) +
           what.substr(end);
}

// nlohmann's parser events turned into ours: integer literals apart, nesting counted.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit Reader(EventHandler& h) : h_(h) {}

    bool null() override { return h_.null(); }
    bool boolean(bool v) override { return h_.boolean(v); }
    // A literal such as -5 arrives here and 5 as unsigned; one that fits neither 64-bit type comes
    // through number_float.
    bool number_integer(number_integer_t v) override { return h_.integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return h_.unsignedInteger(v); }
    bool number_float(number_float_t v, const string_t&) override { return h_.number(v); }
    bool string(string_t& v) override { return h_.string(v); }
    bool binary(binary_t&) override { return false; }
    // The depth is checked first, so a container beyond the limit is not announced to the handler.
    bool start_object(std::size_t) override { return deeper() && h_.startObject(); }
    bool key(string_t& k) override { return h_.key(k); }
    bool end_object() override {
        --depth_;
        return h_.endObject();
    }
    bool start_array(std::size_t) override { return deeper() && h_.startArray(); }
    bool end_array() override {
        --depth_;
        return h_.endArray();
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error_ = boundedQuote(e.what());
        return false;
    }

    std::string error_;

private:
    bool deeper() {
        // Decoded values are walked recursively (encoding, copying, destruction): a nesting
        // without limit would let one message overflow the stack. The limit is Go's.
        if (depth_ >= kMaxDepth) {
            error_ = "json: exceeded max depth";
            return false;
        }
        ++depth_;
        return true;
    }

    static constexpr std::size_t kMaxDepth = 10000;
    EventHandler& h_;
    std::size_t depth_ = 0;
};

class Ignore final : public EventHandler {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number(double) override { return true; }
    bool string(std::string&) override { return true; }
    bool key(std::string&) override { return true; }
    bool startObject() override { return true; }
    bool endObject() override { return true; }
    bool startArray() override { return true; }
    bool endArray() override { return true; }
};

}  // namespace

Result<void> check(std::string_view text, bool strict) {
    Ignore nothing;
    return read(text, nothing, strict);
}

Result<void> read(std::string_view text, EventHandler& handler, bool strict) {
    Reader r(handler);
    bool okay = false;
    try {
        okay = nlohmann::json::sax_parse(text.begin(), text.end(), &r,
                                         nlohmann::json::input_format_t::json, strict);
    } catch (const std::exception& e) {
        // Standard exceptions thrown by the handler also end here, as a failed result.
        return fail(e.what());
    }
    // error_ stays empty when the handler itself stopped the parse by returning false, hence the
    // general text.
    if (!okay) return fail(r.error_.empty() ? "json: parse error" : r.error_);
    return ok();
}

bool ValueBuilder::key(std::string& k) {
    key_ = std::move(k);
    return true;
}

bool ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        result_ = std::move(v);
        return true;
    }
    // An array ignores key_. In an object a repeated key replaces the earlier value: {"a":1,"a":2}
    // leaves 2.
    Value& top = stack_.back().value;
    if (top.isArray())
        top.asArray().push_back(std::move(v));
    else
        top.asObject().insert_or_assign(std::move(key_), std::move(v));
    return true;
}

bool ValueBuilder::open(Value v) {
    // The container's own key is saved with it, since keys inside overwrite key_: in {"a":{"b":1}}
    // the frame keeps "a" while key_ becomes "b".
    stack_.push_back(Frame{std::move(v), std::move(key_)});
    return true;
}

bool ValueBuilder::close() {
    // Needs an open container. The frame is popped before put, so that put stores into the parent,
    // under the key restored here.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    return put(std::move(f.value));
}

}  // namespace sdk::json
