#pragma once

// The popover's texts for the pairing code's remaining time and a phone's last contact.

#include <cstdint>
#include <string>

namespace tavrinel::popover {

// The whole part of `value`, truncated toward zero and held within the signed 64-bit range;
// NaN counts as 0. Snapshot numbers may be any JSON number, so no conversion may overflow.
std::int64_t saturating_whole(double value);

// "minutes:seconds" of the whole seconds, seconds as two digits, no hour field; a negative time
// counts as 0: 300 gives "5:00", 59.9 gives "0:59", 3725 gives "62:05".
std::string expiry_text(double seconds);

// "Never connected" for 0; otherwise "Last seen just now", "Last seen N min ago",
// "Last seen N h ago" or "Last seen N d ago" for the whole minutes from `last_seen` to `now`
// (both Unix seconds).
std::string last_seen_text(double last_seen, double now);

// The same against the system clock.
std::string last_seen_text(double last_seen);

}  // namespace tavrinel::popover
