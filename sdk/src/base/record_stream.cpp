#include "sdk/base/record_stream.hpp"

#include "sdk/base/json_events.hpp"

namespace sdk::detail::stream {
namespace {

// Hands the parser's events to the sink of the innermost container being decoded. A container
// that a sink wants as a whole Value is built on the side; one it does not want is only read.
class Driver final : public json::EventHandler {
public:
    Driver(Sink& root, bool exactIntegers) : root_(root), builder_(exactIntegers) {}

    bool null() override { return build_ ? builder_.null() : scalar(Value()); }
    bool boolean(bool v) override { return build_ ? builder_.boolean(v) : scalar(Value(v)); }
    bool number(double v) override { return build_ ? builder_.number(v) : scalar(Value(v)); }
    // Integer literals reach typed fields exactly; a container built as a Value holds doubles
    // unless the builder keeps them exact.
    bool integer(std::int64_t v) override {
        return build_ ? builder_.integer(v) : scalar(Value(v));
    }
    bool unsignedInteger(std::uint64_t v) override {
        return build_ ? builder_.unsignedInteger(v) : scalar(Value(v));
    }
    bool string(std::string& v) override {
        return build_ ? builder_.string(v) : scalar(Value(std::move(v)));
    }
    bool key(std::string& k) override {
        if (build_) return builder_.key(k);
        if (!skip_) top().key(k);
        return true;
    }
    bool startObject() override { return start(true); }
    bool startArray() override { return start(false); }
    bool endObject() override { return end(true); }
    bool endArray() override { return end(false); }

private:
    Sink& top() { return sinks_.empty() ? root_ : *sinks_.back(); }

    bool scalar(Value v) {
        if (!skip_) top().value(std::move(v));
        return true;
    }

    bool start(bool object) {
        if (skip_) {
            ++skip_;
            return true;
        }
        if (build_) {
            ++build_;
            return object ? builder_.startObject() : builder_.startArray();
        }
        Nested n = top().open(object);
        switch (n.mode) {
            case Nested::Mode::Decode:
                sinks_.push_back(std::move(n.sink));
                break;
            case Nested::Mode::Build:
                build_ = 1;
                return object ? builder_.startObject() : builder_.startArray();
            case Nested::Mode::Skip:
                skip_ = 1;
                break;
        }
        return true;
    }

    bool end(bool object) {
        if (skip_) {
            if (--skip_ == 0) top().nestedDone(std::nullopt);
            return true;
        }
        if (build_) {
            bool okay = object ? builder_.endObject() : builder_.endArray();
            if (--build_ == 0) top().built(builder_.take());
            return okay;
        }
        auto err = sinks_.back()->close();
        sinks_.pop_back();
        top().nestedDone(std::move(err));
        return true;
    }

    Sink& root_;
    std::vector<std::unique_ptr<Sink>> sinks_;
    json::ValueBuilder builder_;
    std::size_t build_ = 0;  // depth inside a container built as a Value
    std::size_t skip_ = 0;   // depth inside a container that is only read
};

// The top list's elements, each built whole and handed on.
class ElementsSink final : public Sink {
public:
    explicit ElementsSink(const std::function<bool(Value&, std::size_t)>& element)
        : element_(element) {}
    void value(Value&& v) override {
        if (wanted_ && !element_(v, index_++)) wanted_ = false;
    }
    Nested open(bool) override { return wanted_ ? Nested{Nested::Mode::Build, nullptr} : Nested{}; }
    void nestedDone(std::optional<Error>) override {}

private:
    const std::function<bool(Value&, std::size_t)>& element_;
    std::size_t index_ = 0;
    bool wanted_ = true;
};

// What is at the top: a list's elements go to an ElementsSink, anything else is only noted.
class ListRootSink final : public Sink {
public:
    explicit ListRootSink(const std::function<bool(Value&, std::size_t)>& element)
        : element_(element) {}
    void value(Value&& v) override { top = std::move(v); }
    Nested open(bool object) override {
        if (object) {
            top = Value(Value::Object{});
            return {};
        }
        top = Value(Value::Array{});
        return {Nested::Mode::Decode, std::make_unique<ElementsSink>(element_)};
    }
    void nestedDone(std::optional<Error>) override {}

    Value top;

private:
    const std::function<bool(Value&, std::size_t)>& element_;
};

}  // namespace

Result<void> run(std::string_view text, Sink& root, bool strict, bool exactIntegers) {
    Driver d(root, exactIntegers);
    return json::read(text, d, strict);
}

Result<Value> readListElements(std::string_view text,
                               const std::function<bool(Value&, std::size_t)>& element) {
    ListRootSink root(element);
    if (auto r = run(text, root, true, true); !r) return std::unexpected(r.error());
    return std::move(root.top);
}

}  // namespace sdk::detail::stream
