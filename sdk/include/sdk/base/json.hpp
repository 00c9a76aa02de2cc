#pragma once
// JSON reading and writing with the platform's conventions.
//
// Reading: into a dynamic Value; every number becomes a double (parseExact keeps integers).
// Writing: compact; record members in declaration order, object members in ascending byte order
// of keys; <, > and & inside strings as \u003c, \u003e, \u0026; doubles in the shortest form that
// reads back as the same double (exponent form below 1e-6 and from 1e21 on); invalid UTF-8 as
// \ufffd. NaN and infinities have no JSON form and make writing fail.
// All functions are pure and thread-safe.

#include <string>
#include <string_view>

#include "sdk/base/error.hpp"
#include "sdk/base/value.hpp"

namespace sdk::json {

/// Parses one whole JSON text (trailing white space only).
Result<Value> parse(std::string_view text);

/// Parses one whole JSON text as parse() does, except that integer literals that fit 64 bits
/// keep their exact value (Int when negative, else Uint). For decoders of typed fields; a
/// dynamic value for callers should come from parse().
Result<Value> parseExact(std::string_view text);

/// Parses the first JSON value of the text and ignores anything after it.
Result<Value> parseFirst(std::string_view text);

/// Writes the value as compact JSON.
Result<std::string> encode(const Value& v);

/// Appends the value as compact JSON to out; on failure out holds a partial text.
Result<void> encodeTo(std::string& out, const Value& v);

/// Appends s as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view s);

/// Appends a double in the platform's number form (fails for NaN and infinities).
Result<void> appendDouble(std::string& out, double v);
Result<void> appendFloat32(std::string& out, float v);

}  // namespace sdk::json
