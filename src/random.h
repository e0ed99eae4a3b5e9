#pragma once

// The one random source of the helper: libsodium's generator, which the system's random source
// seeds. Every secret, code and id is drawn from it; rules that draw take a `RandomSource` so that
// tests can pass their own.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace tavrinel {

inline constexpr std::string_view kRandomSourceFailed = "the system's random source failed";

// Fills the span with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Fills the span from the generator; panics when it cannot be set up.
void system_random(std::span<std::uint8_t> out);

}  // namespace tavrinel
