#include "sdk/base/record.hpp"

#include "sdk/base/json_events.hpp"

namespace sdk::detail {

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void integersToDoubles(Value& v) {
    switch (v.kind()) {
        case Value::Kind::Int:
            v = Value(static_cast<double>(v.asInt()));
            break;
        case Value::Kind::Uint:
            v = Value(static_cast<double>(v.asUint()));
            break;
        case Value::Kind::Array:
            for (auto& item : v.asArray()) integersToDoubles(item);
            break;
        case Value::Kind::Object:
            for (auto& [k, item] : v.asObject()) integersToDoubles(item);
            break;
        case Value::Kind::Record:
            for (auto& [k, item] : v.asRecord().members) integersToDoubles(item);
            break;
        default:
            break;
    }
}

std::string kindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Object:
        case Value::Kind::Record:
            return "object";
        default:
            return "number";
    }
}

std::string joinPath(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string p(path);
    p.push_back('.');
    p.append(key);
    return p;
}

Error typeError(const Value& v, std::string_view path, std::string_view type) {
    // A path holds the input's keys (those of a map have no bound).
    std::string where =
        path.empty() ? std::string("value") : "field " + cutText(path, kQuotedInputLimit);
    return Error{"json: cannot unmarshal " + kindName(v) + " into " + where + " of type " +
                 std::string(type)};
}

namespace {

// Splits the list at the top of a text into its elements: containers inside an element go to
// a builder, which hands the element over when it closes; the top container is never built.
class ListElements final : public json::EventHandler {
public:
    explicit ListElements(const std::function<bool(Value&, std::size_t)>& element)
        : element_(element) {}

    bool null() override { return inside() ? !wanted() || b_.null() : leaf(Value()); }
    bool boolean(bool v) override { return inside() ? !wanted() || b_.boolean(v) : leaf(Value(v)); }
    bool number(double v) override { return inside() ? !wanted() || b_.number(v) : leaf(Value(v)); }
    bool integer(std::int64_t v) override {
        return inside() ? !wanted() || b_.integer(v) : leaf(Value(v));
    }
    bool unsignedInteger(std::uint64_t v) override {
        return inside() ? !wanted() || b_.unsignedInteger(v) : leaf(Value(v));
    }
    bool string(std::string& v) override {
        return inside() ? !wanted() || b_.string(v) : leaf(Value(std::move(v)));
    }
    bool key(std::string& k) override { return !inside() || !wanted() || b_.key(k); }
    bool startObject() override { return start(true); }
    bool startArray() override { return start(false); }
    bool endObject() override { return end(true); }
    bool endArray() override { return end(false); }

    Value top() { return std::move(top_); }

private:
    // Within an element's container (the top list is depth 1).
    bool inside() const { return depth_ >= 2; }
    bool wanted() const { return list_ && wanted_; }

    // A scalar at the top, or a scalar element of the list.
    bool leaf(Value v) {
        if (depth_ == 0)
            top_ = std::move(v);
        else if (wanted())
            hand(v);
        return true;
    }
    bool start(bool object) {
        ++depth_;
        if (depth_ == 1) {
            list_ = !object;
            top_ = object ? Value(Value::Object{}) : Value(Value::Array{});
            return true;
        }
        if (!wanted()) return true;
        return object ? b_.startObject() : b_.startArray();
    }
    bool end(bool object) {
        --depth_;
        if (depth_ == 0 || !wanted()) return true;
        if (!(object ? b_.endObject() : b_.endArray())) return false;
        if (depth_ == 1) {
            Value v = b_.take();
            hand(v);
        }
        return true;
    }
    void hand(Value& v) {
        if (!element_(v, index_++)) wanted_ = false;
    }

    const std::function<bool(Value&, std::size_t)>& element_;
    json::ValueBuilder b_{true};
    Value top_;
    std::size_t depth_ = 0;
    std::size_t index_ = 0;
    bool list_ = false;
    bool wanted_ = true;
};

}  // namespace

Result<Value> readListElements(std::string_view text,
                               const std::function<bool(Value&, std::size_t)>& element) {
    ListElements reader(element);
    if (auto r = json::read(text, reader); !r) return std::unexpected(r.error());
    return reader.top();
}

}  // namespace sdk::detail
