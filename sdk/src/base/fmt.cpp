/*
 * Expands printf-like format strings over a list of typed arguments and turns doubles into short
 * text. vfmt walks the format once and hands out arguments from left to right. An argument's kind,
 * not the verb, mostly decides its text: text() serves %d, %q and unknown verbs alike, while %f
 * does its own formatting.
 */
#include "sdk/base/fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sdk {
namespace {

std::string text(const FmtArg& a) {
    switch (a.kind()) {
        case FmtArg::Kind::Text:
            return std::string(a.text());
        case FmtArg::Kind::Int:
            return std::to_string(a.i());
        case FmtArg::Kind::Uint:
            return std::to_string(a.u());
        case FmtArg::Kind::Double:
            return shortestDouble(a.d());
        case FmtArg::Kind::Bool:
            return a.i() ? "true" : "false";
    }
    return {};
}

}  // namespace

// The scientific form is made first because its exponent decides the layout: 1e20 is written out
// in full, 1e21 stays "1e+21" and 0.00001 becomes "1e-05".
std::string shortestDouble(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr);
    auto e = sci.find('e');
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' has to be stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= 21) {
        // Go's %v: d.ddde±dd
        std::string out(sci.substr(0, e + 2));
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out.push_back('0');
        out += std::to_string(a);
        return out;
    }
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string vfmt(std::string_view f, std::initializer_list<FmtArg> args) {
    std::string out;
    out.reserve(f.size() + 32);
    auto it = args.begin();
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        // A '%' that ends the format has no verb and is copied as it stands.
        if (c != '%' || i + 1 == f.size()) {
            out += c;
            continue;
        }
        char verb = f[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        // With no argument left, "%d" yields "%!d(MISSING)" and the walk goes on.
        if (it == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg& a = *it++;
        switch (verb) {
            case 'd':
                // The cast drops the fraction, so 3.9 prints as 3.
                if (a.kind() == FmtArg::Kind::Double)
                    out += std::to_string(static_cast<long long>(a.d()));
                else
                    out += text(a);
                break;
            case 'f': {
                double d = a.kind() == FmtArg::Kind::Double ? a.d()
                           : a.kind() == FmtArg::Kind::Int  ? double(a.i())
                           : a.kind() == FmtArg::Kind::Uint ? double(a.u())
                                                            : 0.0;
                // The largest double has 309 digits before the point; sign, point and six decimals
                // still fit.
                char buf[512];
                std::snprintf(buf, sizeof buf, "%.6f", d);
                out += buf;
                break;
            }
            case 'q':
                out += goQuote(text(a));
                break;
            default:
                out += text(a);
                break;
        }
    }
    return out;
}

}  // namespace sdk
