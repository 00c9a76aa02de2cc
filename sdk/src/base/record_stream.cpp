#include "sdk/base/record_stream.hpp"

#include "sdk/base/json_events.hpp"

namespace sdk::detail::stream {
namespace {

// Hands the parser's events to the sink of the innermost container being decoded. A container
// that a sink wants as a whole Value is built on the side; one it does not want is only read.
class Driver final : public json::EventHandler {
public:
    explicit Driver(Sink& root) : root_(root) {}

    bool null() override { return build_ ? builder_.null() : scalar(Value()); }
    bool boolean(bool v) override { return build_ ? builder_.boolean(v) : scalar(Value(v)); }
    bool number(double v) override { return build_ ? builder_.number(v) : scalar(Value(v)); }
    // Integer literals reach typed fields exactly; a container built as a Value holds doubles.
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

}  // namespace

Result<void> run(std::string_view text, Sink& root, bool strict) {
    Driver d(root);
    return json::read(text, d, strict);
}

}  // namespace sdk::detail::stream
