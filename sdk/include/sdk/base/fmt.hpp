#pragma once
// Go-style verb formatting (%s %d %f %q %v %%), so that the system's message formats such as
// "尝试重新连接WebSocket第 %d 次失败,%s" are used exactly as written.
//
//   sdk::fmt("模型%s 定时任务启动失败:%s", name, err.text)
//
// %s and %v print the text of a value (numbers in their shortest form), %d an integer, %f a
// number with six decimals, %q a double-quoted Go-style string. Thread-safe (pure).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sdk/base/text.hpp"  // goQuote, the %q verb

namespace sdk {

/// One argument of fmt(), captured by kind.
class FmtArg {
public:
    enum class Kind { Text, Int, Uint, Double, Bool };

    FmtArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
    FmtArg(const std::string& v) : kind_(Kind::Text), text_(v) {}
    FmtArg(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}
    FmtArg(bool v) : kind_(Kind::Bool), i_(v) {}
    template <std::signed_integral T>
    FmtArg(T v) : kind_(Kind::Int), i_(v) {}
    template <std::unsigned_integral T>
    FmtArg(T v) : kind_(Kind::Uint), u_(v) {}
    FmtArg(double v) : kind_(Kind::Double), d_(v) {}
    FmtArg(float v) : kind_(Kind::Double), d_(v) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    std::int64_t i() const { return i_; }
    std::uint64_t u() const { return u_; }
    double d() const { return d_; }

private:
    Kind kind_;
    std::string_view text_;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
};

std::string vfmt(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string fmt(std::string_view format, const A&... args) {
    return vfmt(format, {FmtArg(args)...});
}

/// The shortest decimal text that reads back as the same double (Go's %v for float64).
std::string shortestDouble(double v);

}  // namespace sdk
