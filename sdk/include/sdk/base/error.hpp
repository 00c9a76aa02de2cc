#pragma once
// Errors travel as values: an Error carries the text that callers report or log.

#include <expected>
#include <string>
#include <utility>

namespace sdk {

/// A failure with its text. Callers use nothing but the text.
struct Error {
    std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return sdk::fail("数据有空值");`
inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error{std::move(text)});
}

/// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace sdk
