#pragma once
// The logger's line format, for the logger and its tests.

#include <string>
#include <string_view>

#include "sdk/logger/logger.hpp"

namespace sdk {

/// Formats one record as its line, newline included.
std::string formatLine(std::string_view time, Level level, std::string_view msg);

/// Writes s bare or quoted by the logger's rule.
std::string quoteValue(std::string_view s);

}  // namespace sdk
