#include "driver/decimal.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace sdk {

// Each Big belongs to exactly one Decimal: copies go through clone, moves null the source pointer,
// and release deletes it.
struct Decimal::Big {
    mpz_class v;
};

namespace {

__extension__ typedef __int128 I128;
__extension__ typedef unsigned __int128 U128;

// The value -2^127 has no positive counterpart in 128 bits. Keeping it out of small_ means an
// inline coefficient can be negated, or divided by -1, without overflow.
constexpr I128 kMin = static_cast<I128>(U128(1) << 127);  // kept out of the inline form

// The table ends at 10^38 because that is the largest power of ten below 2^127; callers must keep
// the index within 0 to 38.
constexpr std::array<I128, 39> kPow10 = [] {
    std::array<I128, 39> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
}();

// Exact powers of ten as doubles (all exact up to 1e22).
constexpr std::array<double, 23> kPow10d = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// On failure r may already hold a wrapped result, so a caller must drop it and go back to the
// original operands.
bool mulOk(I128 a, I128 b, I128& r) { return !__builtin_mul_overflow(a, b, &r) && r != kMin; }
bool addOk(I128 a, I128 b, I128& r) { return !__builtin_add_overflow(a, b, &r) && r != kMin; }
bool subOk(I128 a, I128 b, I128& r) { return !__builtin_sub_overflow(a, b, &r) && r != kMin; }

// x * 10^d without overflow, or false.
bool scaleOk(I128 x, std::int64_t d, I128& r) {
    // Zero stays zero at any distance, so a far exponent does not force the slow path.
    if (x == 0) {
        r = 0;
        return true;
    }
    // The range test comes first because it also guards the table index. Callers pass the same
    // variable as x and r, which works since x is taken by value.
    return d >= 0 && d <= 38 && mulOk(x, kPow10[static_cast<std::size_t>(d)], r);
}

// Negating in unsigned arithmetic wraps by definition, so no signed overflow can occur.
U128 magnitude(I128 v) { return v < 0 ? U128(0) - U128(v) : U128(v); }

// Digits of m, most significant first, written backwards from end; returns the first digit.
char* writeDigits(U128 m, char* end) {
    char* p = end;
    // The loop body runs before the test so that zero still gives one digit.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    return p;
}

mpz_class toMpz(I128 v) {
    U128 m = magnitude(v);
    std::uint64_t words[2] = {static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(m >> 64)};
    mpz_class r;
    // The -1 puts the least significant word first, matching the order in words. The import takes
    // magnitudes only, so the sign is put back afterwards.
    mpz_import(r.get_mpz_t(), 2, -1, sizeof(std::uint64_t), 0, 0, words);
    if (v < 0) r = -r;
    return r;
}

// Needs n >= 0: a negative n would turn into a huge unsigned exponent.
mpz_class pow10Mpz(std::int64_t n) {
    mpz_class r;
    mpz_ui_pow_ui(r.get_mpz_t(), 10, static_cast<unsigned long>(n));
    return r;
}

// Reads the shortest digits of a float type through std::to_chars.
template <class F>
std::optional<Decimal> shortest(F v, std::optional<Decimal> (*build)(std::string_view)) noexcept {
    if (!std::isfinite(v)) return std::nullopt;
    char buf[64];
    // Scientific form keeps the text short for any magnitude, where fixed form could need hundreds
    // of characters. The double 1234.5 gives "1.2345e+03", which parse turns into coefficient
    // 12345 and exponent 3 - 4 = -1.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return build(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

// Everything that needs the big integer, or is too rare to inline.
struct DecimalSlow {
    static mpz_class coef(const Decimal& d) { return d.big_ ? d.big_->v : toMpz(d.small_); }

    static Decimal make(mpz_class c, std::int64_t e) {
        Decimal d;
        d.exp_ = e;
        // At most 127 bits means a magnitude below 2^127, so the inline form can never receive
        // kMin.
        if (mpz_sizeinbase(c.get_mpz_t(), 2) <= 127) {
            std::uint64_t words[2] = {0, 0};
            std::size_t n = 0;
            // The export writes only the magnitude and writes nothing for zero, so words must
            // start as zeros and the sign is applied below.
            mpz_export(words, &n, -1, sizeof(std::uint64_t), 0, 0, c.get_mpz_t());
            I128 m = static_cast<I128>((U128(words[1]) << 64) | words[0]);
            d.small_ = sgn(c) < 0 ? -m : m;
        } else {
            d.big_ = new Decimal::Big{std::move(c)};
        }
        return d;
    }

    // Coefficients of a and b at the smaller of their exponents.
    static std::int64_t align(const Decimal& a, const Decimal& b, mpz_class& x, mpz_class& y) {
        // At most one side is multiplied, and always upwards, so nothing is lost: 5 (exponent 0)
        // and 2.5 (25, exponent -1) become 50 and 25 at exponent -1.
        x = coef(a);
        y = coef(b);
        std::int64_t e = std::min(a.exp_, b.exp_);
        if (a.exp_ > e) x *= pow10Mpz(a.exp_ - e);
        if (b.exp_ > e) y *= pow10Mpz(b.exp_ - e);
        return e;
    }

    static Decimal add(const Decimal& a, const Decimal& b, bool negate) {
        mpz_class x, y;
        std::int64_t e = align(a, b, x, y);
        return make(negate ? mpz_class(x - y) : mpz_class(x + y), e);
    }

    static Decimal mul(const Decimal& a, const Decimal& b) {
        return make(coef(a) * coef(b), a.exp_ + b.exp_);
    }

    static int cmp(const Decimal& a, const Decimal& b) {
        mpz_class x, y;
        align(a, b, x, y);
        int c = mpz_cmp(x.get_mpz_t(), y.get_mpz_t());
        // GMP promises only the sign of its comparison result, so it is reduced to -1, 0 or 1.
        return (c > 0) - (c < 0);
    }

    // round(n / d) half away from zero, as coefficient of exponent e.
    static Decimal divRound(const mpz_class& n, const mpz_class& d, std::int64_t e) {
        mpz_class q, r;
        // Division truncates toward zero, so a remainder of at least half the divisor moves q one
        // step away from zero: 7 / 2 gives q = 3, r = 1, then 4. The step's direction comes from n
        // and d because q can be 0 and has no sign then, as in -1 / 2, which becomes -1. The
        // divisor must not be zero.
        mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
        mpz_class twice = abs(r) * 2;
        if (twice >= abs(d)) q += (sgn(n) == sgn(d)) ? 1 : -1;
        return make(std::move(q), e);
    }

    static Decimal div(const Decimal& a, const Decimal& b, std::int64_t s) {
        mpz_class n = coef(a), d = coef(b);
        // A negative s scales the divisor instead of the dividend, so both stay integers and
        // divRound sees the exact quotient.
        if (s >= 0)
            n *= pow10Mpz(s);
        else
            d *= pow10Mpz(-s);
        return divRound(n, d, -Decimal::kDivisionPlaces);
    }

    static Decimal round(const Decimal& a, std::int64_t target) {
        mpz_class c = coef(a);
        std::int64_t shift = target - a.exp_;
        // |c| < 10^digits; a shift beyond that leaves less than 0.1 of the unit: zero.
        auto digits = static_cast<std::int64_t>(mpz_sizeinbase(c.get_mpz_t(), 10));
        // Returning here also avoids building a power of ten with billions of digits when places
        // is a very large negative number.
        if (shift > digits) return Decimal();
        return divRound(c, pow10Mpz(shift), target);
    }

    static std::string digits(const Decimal& a) {
        mpz_class m = abs(coef(a));
        return m.get_str(10);
    }

    // Reads the text; coefficients of more than 38 digits are collected for the big integer.
    static std::optional<Decimal> parse(std::string_view s) {
        std::size_t i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
        std::size_t start = i;
        I128 c = 0;
        std::size_t significant = 0;
        std::int64_t frac = 0;
        bool point = false, any = false;
        for (; i < s.size(); ++i) {
            char ch = s[i];
            if (ch >= '0' && ch <= '9') {
                any = true;
                // Leading zeros do not count as significant, but zeros after the first nonzero
                // digit do. Up to 38 digits stay below 10^38 and so fit inline; later digits are
                // only counted here.
                if (significant > 0 || ch != '0') {
                    ++significant;
                    if (significant <= 38) c = c * 10 + (ch - '0');
                }
                // Counts fractional zeros as well: "0.05" gives c = 5 and frac = 2, hence 5 with
                // exponent -2.
                if (point) ++frac;
            } else if (ch == '.' && !point) {
                point = true;
            } else {
                break;
            }
        }
        if (!any) return std::nullopt;
        std::size_t mantissaEnd = i;
        std::int64_t exp = 0;
        if (i < s.size()) {
            if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
            ++i;
            bool eneg = false;
            if (i < s.size() && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
            if (i == s.size()) return std::nullopt;
            for (; i < s.size(); ++i) {
                if (s[i] < '0' || s[i] > '9') return std::nullopt;
                exp = exp * 10 + (s[i] - '0');
                // Checking inside the loop stops a long exponent before it can overflow exp.
                if (exp > 100000) return std::nullopt;
            }
            if (eneg) exp = -exp;
        }
        exp -= frac;
        // A zero drops its written exponent, so "0e500" becomes plain zero.
        if (significant == 0) return Decimal();
        if (significant <= 38) return Decimal(neg ? -c : c, exp);
        std::string digits;
        for (std::size_t k = start; k < mantissaEnd; ++k)
            if (s[k] != '.') digits.push_back(s[k]);
        // The explicit base 10 keeps leading zeros from being read as an octal prefix. A 39-digit
        // coefficient may still fit in 127 bits, in which case make stores it inline.
        mpz_class big(digits, 10);
        if (neg) big = -big;
        return make(std::move(big), exp);
    }
};

Decimal::Big* Decimal::clone(const Big* b) { return new Big(*b); }
void Decimal::release(Big* b) noexcept { delete b; }

Decimal& Decimal::operator=(const Decimal& o) {
    if (this == &o) return *this;
    // Cloning before the release leaves this object unchanged if the allocation throws.
    Big* nb = o.big_ ? clone(o.big_) : nullptr;
    if (big_) release(big_);
    big_ = nb;
    small_ = o.small_;
    exp_ = o.exp_;
    return *this;
}

Decimal& Decimal::operator=(Decimal&& o) noexcept {
    // Without this test a self-move would release its own big integer and lose the value.
    if (this == &o) return *this;
    if (big_) release(big_);
    big_ = o.big_;
    // Ownership has moved, so the source must not release it. A source that held a big integer now
    // reads as zero, since its small_ is 0.
    o.big_ = nullptr;
    small_ = o.small_;
    exp_ = o.exp_;
    return *this;
}

std::optional<Decimal> Decimal::fromDouble(double v) noexcept {
    // Whole numbers below 2^53 are their own shortest decimal; skip the digit generation.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0)
        return Decimal(static_cast<I128>(static_cast<std::int64_t>(v)), 0);
    return shortest<double>(v, &Decimal::parse);
}

// Works on the float itself: 0.1f becomes exactly 0.1, whereas widening it to double first would
// bring in digits such as 0.10000000149.
std::optional<Decimal> Decimal::fromFloat32(float v) noexcept {
    if (v == std::trunc(v) && std::fabs(v) < 16777216.0f)
        return Decimal(static_cast<I128>(static_cast<std::int64_t>(v)), 0);
    return shortest<float>(v, &Decimal::parse);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    try {
        return DecimalSlow::parse(text);
    } catch (...) {  // allocation failure of a huge coefficient
        return std::nullopt;
    }
}

Decimal Decimal::operator+(const Decimal& b) const {
    // A zero operand returns the other one as it is, so a leftover exponent on the zero causes no
    // scaling.
    if (b.sign() == 0) return *this;
    if (sign() == 0) return b;
    if (!big_ && !b.big_) {
        I128 x = small_, y = b.small_, r;
        std::int64_t e = std::min(exp_, b.exp_);
        // For 1.5 + 0.25 the coefficients 15 and 25 meet at exponent -2 as 150 and 25, giving 175
        // with exponent -2. The scaled copies are dropped if any step fails.
        if (scaleOk(x, exp_ - e, x) && scaleOk(y, b.exp_ - e, y) && addOk(x, y, r))
            return Decimal(r, e);
    }
    return DecimalSlow::add(*this, b, false);
}

Decimal Decimal::operator-(const Decimal& b) const {
    if (b.sign() == 0) return *this;
    if (!big_ && !b.big_) {
        I128 x = small_, y = b.small_, r;
        std::int64_t e = std::min(exp_, b.exp_);
        if (scaleOk(x, exp_ - e, x) && scaleOk(y, b.exp_ - e, y) && subOk(x, y, r))
            return Decimal(r, e);
    }
    return DecimalSlow::add(*this, b, true);
}

Decimal Decimal::operator*(const Decimal& b) const {
    if (sign() == 0 || b.sign() == 0) return Decimal();
    if (!big_ && !b.big_) {
        I128 r;
        // Trailing zeros are kept: 1.2 * 0.5 gives 60 with exponent -2.
        if (mulOk(small_, b.small_, r)) return Decimal(r, exp_ + b.exp_);
    }
    return DecimalSlow::mul(*this, b);
}

Decimal Decimal::div(const Decimal& b) const {
    if (b.sign() == 0 || sign() == 0) return Decimal();
    // a/b * 10^16 = ca * 10^s / cb with s = ea - eb + 16; its rounded integer is the answer's
    // coefficient at exponent -16.
    std::int64_t s = exp_ - b.exp_ + kDivisionPlaces;
    if (!big_ && !b.big_) {
        I128 n = small_, d = b.small_;
        if (s >= 0 ? scaleOk(n, s, n) : scaleOk(d, -s, d)) {
            I128 q = n / d, r = n % d;
            U128 ar = magnitude(r), ad = magnitude(d);
            // Tests whether twice the remainder reaches the divisor. For 2 / 3, n is 2 * 10^16, q
            // ends in ...666 and r is 2; since 2 >= 3 - 2, q is raised to end in ...667.
            if (ar >= ad - ar) q += ((n < 0) == (d < 0)) ? 1 : -1;
            return Decimal(q, -kDivisionPlaces);
        }
    }
    return DecimalSlow::div(*this, b, s);
}

Decimal Decimal::round(std::int32_t places) const {
    // Widening before the negation keeps even the smallest int32 value valid.
    std::int64_t target = -static_cast<std::int64_t>(places);
    if (exp_ >= target) return *this;  // already a multiple of 10^target
    if (sign() == 0) return Decimal();
    if (!big_) {
        std::int64_t shift = target - exp_;
        // |coefficient| < 2^127 < 0.5 * 10^39: such a shift rounds to zero.
        if (shift > 38) return Decimal();
        // Rounding 12.345 to 2 places gives target -2 and shift 1, so 12345 / 10 leaves q = 1234
        // and r = 5, and the tie goes up to 1235 with exponent -2.
        I128 p = kPow10[static_cast<std::size_t>(shift)];
        I128 q = small_ / p, r = small_ % p;
        U128 ar = magnitude(r);
        // The direction comes from small_ because q may be 0: -0.7 rounded to 0 places has q = 0
        // and must become -1.
        if (ar >= U128(p) - ar) q += small_ < 0 ? -1 : 1;
        if (q == 0) return Decimal();
        return Decimal(q, target);
    }
    return DecimalSlow::round(*this, target);
}

int Decimal::sign() const noexcept {
    if (big_) return sgn(big_->v);
    return (small_ > 0) - (small_ < 0);
}

std::strong_ordering Decimal::operator<=>(const Decimal& b) const {
    int sa = sign(), sb = b.sign();
    // Different signs, or two zeros, are settled without scaling. Past this line both values are
    // nonzero with the same sign.
    if (sa != sb || sa == 0) return sa <=> sb;
    if (!big_ && !b.big_) {
        if (exp_ == b.exp_) return small_ <=> b.small_;
        I128 x = small_, y = b.small_;
        std::int64_t e = std::min(exp_, b.exp_);
        if (scaleOk(x, exp_ - e, x) && scaleOk(y, b.exp_ - e, y)) return x <=> y;
    }
    return DecimalSlow::cmp(*this, b) <=> 0;
}

double Decimal::toDouble() const {
    if (!big_) {
        if (small_ == 0) return 0.0;
        // Both operands exact and one rounding: the correctly rounded result.
        U128 m = magnitude(small_);
        // Up to 2^53 the coefficient converts to double exactly. A negative exponent divides
        // because 10^-n is not exact as a double: 5001 with exponent -2 is computed as 5001 / 100.
        if (m <= (U128(1) << 53) && exp_ >= -22 && exp_ <= 22) {
            double c = static_cast<double>(static_cast<std::int64_t>(small_));
            return exp_ >= 0 ? c * kPow10d[static_cast<std::size_t>(exp_)]
                             : c / kPow10d[static_cast<std::size_t>(-exp_)];
        }
    }
    // Otherwise read the decimal text back, which std::from_chars rounds correctly.
    std::string big;
    char buf[80];
    char* end = buf + sizeof buf;
    char* first = buf;
    std::int64_t ndigits;
    if (big_) {
        big = DecimalSlow::digits(*this);
        ndigits = static_cast<std::int64_t>(big.size());
    } else {
        // The digits end 24 bytes before the end of buf. That leaves 56 bytes for at most 39
        // digits, and room after them for 'e' and any 64-bit exponent.
        first = writeDigits(magnitude(small_), end - 24);
        ndigits = (end - 24) - first;
    }
    bool neg = sign() < 0;
    // Far outside the double range: no need to ask the parser.
    if (ndigits + exp_ > 330) return neg ? -HUGE_VAL : HUGE_VAL;
    if (ndigits + exp_ < -330) return neg ? -0.0 : 0.0;
    std::string text;
    if (big_) {
        text = big;
        text += 'e';
        text += std::to_string(exp_);
        first = text.data();
        end = text.data() + text.size();
    } else {
        char* p = end - 24;
        *p++ = 'e';
        auto r = std::to_chars(p, end, exp_);
        end = r.ptr;
    }
    double d = 0;
    auto r = std::from_chars(first, end, d);
    // A range error leaves d untouched and does not say which end was passed. For 2e308 the sum is
    // 309, so the result is an infinity; for 1e-325 it is -324, so the result is zero.
    if (r.ec == std::errc::result_out_of_range) d = ndigits + exp_ > 0 ? HUGE_VAL : 0.0;
    return neg ? -d : d;
}

std::string Decimal::toString() const {
    // Needed before the exponent is written, because a zero from div can carry exponent -16.
    if (sign() == 0) return "0";
    std::string out;
    if (sign() < 0) out.push_back('-');
    if (big_) {
        out += DecimalSlow::digits(*this);
    } else {
        char buf[48];
        char* first = writeDigits(magnitude(small_), buf + sizeof buf);
        out.append(first, buf + sizeof buf);
    }
    if (exp_ != 0) {
        out.push_back('e');
        out += std::to_string(exp_);
    }
    return out;
}

}  // namespace sdk
