#pragma once
// Helpers shared by the fuzz targets (header only). Each target is one file in fuzz/targets/
// defining LLVMFuzzerTestOneInput; it runs under libFuzzer (GB_FUZZ=ON, clang) or under the
// replay driver (replay_main.cpp, any compiler). Targets run on one thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "conn/publisher.hpp"
#include "sdk/base/value.hpp"
#include "sdk/logger/logger.hpp"

namespace gbfuzz {

/// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// An invariant of the code under test; a violation aborts, which both drivers report as a
/// crash with the input that caused it.
inline void require(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz invariant violated: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

/// A logger at the most verbose level that formats every line and throws it away, so that
/// the formatting of logged input is exercised without flooding the console.
inline std::shared_ptr<sdk::Logger> discardLogger() {
    return std::make_shared<sdk::Logger>(sdk::Logger::Sink([](std::string_view) {}),
                                         sdk::Level::Trace);
}

/// Silences the process logger and the plain line logger (call once, from the target's
/// first run).
inline void quietProcessLoggers() {
    sdk::processLogger().setSink([](std::string_view) {});
    sdk::setPlainSink([](std::string_view) {});
}

/// Decoded JSON holds only doubles; drivers also hand the runtime integers of both signs and
/// 32-bit floats. Turns the numbers of `v` into those kinds, chosen by the bits of `selector`
/// (consumed two bits per number, cycling), so that the code paths for driver-built values
/// are reached from JSON seeds too.
inline void retype(sdk::Value& v, std::uint64_t& selector) {
    using K = sdk::Value::Kind;
    switch (v.kind()) {
        case K::Double: {
            double d = v.asDouble();
            unsigned pick = selector & 3;
            selector = (selector >> 2) | (selector << 62);
            if (pick == 1 && d >= -9.2e18 && d <= 9.2e18) {
                v = sdk::Value(static_cast<std::int64_t>(d));
            } else if (pick == 2 && d >= 0 && d < 1.8e19) {
                v = sdk::Value(static_cast<std::uint64_t>(d));
            } else if (pick == 3 && d >= -3.4e38 && d <= 3.4e38) {
                v = sdk::Value(static_cast<float>(d));
            }
            return;
        }
        case K::Array:
            for (auto& item : v.asArray()) retype(item, selector);
            return;
        case K::Object:
            for (auto& [k, item] : v.asObject()) retype(item, selector);
            return;
        default:
            return;
    }
}

/// A selector derived from the whole input (FNV-1a), so that seeds stay plain JSON or YAML
/// and every mutation of an input also varies the choices made from it.
inline std::uint64_t selectorOf(std::string_view in) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : in) h = (h ^ c) * 1099511628211ull;
    return h;
}

/// A publisher for both buses that keeps only the last message (targets run millions of
/// times; a recording fake would grow without bound).
class LastMessage final : public sdk::conn::TopicPublisher, public sdk::conn::ExchangePublisher {
public:
    std::string where, payload;
    std::size_t count = 0;

    sdk::Result<void> Send(std::string_view topic, std::string_view message) override {
        where = topic;
        payload = message;
        ++count;
        return sdk::ok();
    }
    sdk::Result<void> Send(std::string_view exchange, std::string_view routerKey,
                           std::string_view body) override {
        where = std::string(exchange) + " " + std::string(routerKey);
        payload = body;
        ++count;
        return sdk::ok();
    }
    void Close() override {}
};

/// Forwards to a LastMessage owned elsewhere (the runtime record takes ownership of its
/// publishers; the target keeps the one that records).
template <class Base>
class Forward;

template <>
class Forward<sdk::conn::TopicPublisher> final : public sdk::conn::TopicPublisher {
public:
    explicit Forward(LastMessage& to) : to_(to) {}
    sdk::Result<void> Send(std::string_view topic, std::string_view message) override {
        return to_.Send(topic, message);
    }
    void Close() override {}

private:
    LastMessage& to_;
};

template <>
class Forward<sdk::conn::ExchangePublisher> final : public sdk::conn::ExchangePublisher {
public:
    explicit Forward(LastMessage& to) : to_(to) {}
    sdk::Result<void> Send(std::string_view exchange, std::string_view routerKey,
                           std::string_view body) override {
        return to_.Send(exchange, routerKey, body);
    }
    void Close() override {}

private:
    LastMessage& to_;
};

}  // namespace gbfuzz
