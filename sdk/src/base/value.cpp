/*
 * Reads numbers and members out of a Value whatever kind holds them.
 */
#include "sdk/base/value.hpp"

namespace sdk {

// Kinds that are not numeric give 0.
double Value::toDouble() const {
    switch (kind()) {
        case Kind::Int:
            return static_cast<double>(asInt());
        case Kind::Uint:
            return static_cast<double>(asUint());
        case Kind::Float32:
            return asFloat32();
        case Kind::Double:
            return asDouble();
        default:
            return 0;
    }
}

// Returns the stored member itself, or null if it is absent or this is no container with keys.
// Among repeated record keys the first wins.
const Value* Value::find(std::string_view key) const {
    if (isObject()) {
        auto it = asObject().find(key);
        return it == asObject().end() ? nullptr : &it->second;
    }
    if (isRecord())
        for (const auto& [k, v] : asRecord().members)
            if (k == key) return &v;
    return nullptr;
}

}  // namespace sdk
