#pragma once
// Exact decimal numbers for point conversion: an integer coefficient times a power of ten, of
// unlimited precision.
//
// Coefficients that fit in 127 bits live inline and are computed without allocating; larger ones
// move to a big integer held behind a pointer (GMP, kept out of this header) and come back inline
// when a result fits again. The rules are those of the point conversion:
//   - a double (or 32-bit float) becomes the shortest decimal that reads back as the same value,
//     so the double nearest to 0.1 is exactly 0.1;
//   - +, -, * and comparison are exact;
//   - div() rounds the quotient to 16 places, half away from zero, from the exact quotient;
//   - round(n) rounds half away from zero to n places; negative n rounds to tens, hundreds...;
//   - toDouble() gives the nearest double (ties to even).
//
// A Decimal is a plain value: copy it freely; distinct objects may be used from distinct threads.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

class Decimal {
public:
    /// Decimal places kept by div().
    static constexpr int kDivisionPlaces = 16;

    /// Zero.
    Decimal() noexcept = default;
    Decimal(const Decimal& o)
        : small_(o.small_), exp_(o.exp_), big_(o.big_ ? clone(o.big_) : nullptr) {}
    Decimal(Decimal&& o) noexcept : small_(o.small_), exp_(o.exp_), big_(o.big_) {
        o.big_ = nullptr;
    }
    Decimal& operator=(const Decimal& o);
    Decimal& operator=(Decimal&& o) noexcept;
    ~Decimal() {
        if (big_) release(big_);
    }

    static Decimal fromInt(std::int64_t v) noexcept { return Decimal(v, 0); }
    static Decimal fromUint(std::uint64_t v) noexcept { return Decimal(static_cast<Int128>(v), 0); }
    /// The shortest decimal that reads back as v; nothing for NaN and infinities.
    static std::optional<Decimal> fromDouble(double v) noexcept;
    /// The shortest decimal that reads back as v as a 32-bit float; nothing for NaN, infinities.
    static std::optional<Decimal> fromFloat32(float v) noexcept;
    /// Reads "[-]digits[.digits][(e|E)[+-]digits]" (exponent magnitude at most 100000).
    static std::optional<Decimal> parse(std::string_view text);

    Decimal operator+(const Decimal& b) const;
    Decimal operator-(const Decimal& b) const;
    Decimal operator*(const Decimal& b) const;
    /// The quotient rounded to kDivisionPlaces places, half away from zero. A zero divisor gives
    /// zero (callers check for it first).
    Decimal div(const Decimal& b) const;
    /// Rounded to `places` decimal places, half away from zero (2.5 -> 3, -2.5 -> -3); negative
    /// places round to a multiple of 10^-places (125 at -1 -> 130).
    Decimal round(std::int32_t places) const;

    int sign() const noexcept;
    std::strong_ordering operator<=>(const Decimal& b) const;
    bool operator==(const Decimal& b) const { return (*this <=> b) == 0; }

    /// The nearest double, ties to even; beyond the double range an infinity, below it zero.
    double toDouble() const;
    /// "[-]coefficient" or "[-]coefficient" "e" exponent, e.g. "5001e-2"; zero is "0".
    std::string toString() const;
    /// True while the coefficient needs the big integer (tests of the slow path).
    bool isBig() const noexcept { return big_ != nullptr; }

private:
    __extension__ typedef __int128 Int128;
    struct Big;

    Decimal(Int128 c, std::int64_t e) noexcept : small_(c), exp_(e) {}
    static Big* clone(const Big* b);
    static void release(Big* b) noexcept;

    friend struct DecimalSlow;

    Int128 small_ = 0;      // the coefficient while big_ is null
    std::int64_t exp_ = 0;  // value = coefficient * 10^exp_
    Big* big_ = nullptr;    // owned; the coefficient when it does not fit in small_
};

}  // namespace sdk
