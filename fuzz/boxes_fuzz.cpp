// The boxes: a session's boxes after "hello" and the pairing boxes of "pake3" and "paired". No
// box made without the key opens; every box sealed by the other side opens once, to the bytes
// sealed, and not after any change of one bit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/secure.h"
#include "testing/phone_side.h"

using namespace tavrinel;

namespace {

// Filling all 32 bytes with one value makes each key recognisable: 1 and 2 are the two session
// directions, 3 is the pairing key.
Secret32 secret_filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(value);
  return Secret32(std::span<const std::uint8_t, 32>(bytes));
}

// The helper's keys of a session and the phone's, sends and receives swapped.
SessionKeys session_keys(bool phone) {
  // The phone sends with key 1 and the helper receives with key 1; key 2 serves the way back.
  // Giving both sides the same order would make every genuine box fail to open.
  return SessionKeys{.helper_ephemeral_public = {},
                     .send_key = secret_filled(phone ? 1 : 2),
                     .receive_key = secret_filled(phone ? 2 : 1)};
}

// Only the pairing key is set, and both sides of the pairing checks use this one result.
PakeResult pake() {
  return PakeResult{.T = {}, .S = {}, .pairing_key = secret_filled(3)};
}

// The span points into the text's own memory, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Works on its own copy, so the caller can still open the unchanged box. The byte index wraps at
// the box's size, which must not be zero: bit 300 in a 20-byte box flips bit 4 of byte 17, as 300
// / 8 = 37 and 37 % 20 = 17.
Bytes changed(Bytes box, std::size_t bit) {
  box[(bit / 8) % box.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return box;
}

// The order matters: both failing attempts come before the genuine opening, on the same helper
// keys, so the final count of 1 also proves that neither of them used up a number.
void session_boxes(fuzz::Parts& parts) {
  SessionKeys helper = session_keys(false);
  SessionKeys phone = session_keys(true);
  const std::size_t bit = parts.byte() * 8u + parts.byte();
  const std::string plaintext = parts.short_text();
  const std::string forged = parts.rest();

  fuzz::check(!open_box_next(Bytes(forged.begin(), forged.end()), helper),
              "a session box made without the key opened");
  fuzz::check(helper.receive_counter == 0, "a box that did not open moved the counter");

  const Bytes box = seal_box_next(phone, plaintext);
  // Five bytes of plaintext give a box of 21. The tag also means that a box for an empty text
  // still has bytes for changed() to flip.
  fuzz::check(box.size() == plaintext.size() + 16, "a session box is not plaintext and tag");
  fuzz::check(!open_box_next(changed(box, bit), helper), "a changed session box opened");
  const auto opened = open_box_next(box, helper);
  fuzz::check(opened && Bytes(plaintext.begin(), plaintext.end()) == *opened,
              "a session box did not open to what was sealed");
  fuzz::check(helper.receive_counter == 1, "an opened box did not move the counter by one");
  // The same bytes fail now because the helper's counter has moved on to 1, while the box was
  // sealed as the phone's first.
  fuzz::check(!open_box_next(box, helper), "a session box opened twice");

  // The helper has already received one box, yet its first reply must open as number 0: the two
  // directions count separately.
  const Bytes reply = seal_box_next(helper, plaintext);
  const auto reply_opened = open_box(phone.receive_key, 0, reply);
  fuzz::check(reply_opened && Bytes(plaintext.begin(), plaintext.end()) == *reply_opened,
              "the helper's box did not open for the phone");
}

// Unlike the session boxes, these take constant keys and keep no counter, so failed attempts leave
// nothing behind to check.
void pairing_boxes(fuzz::Parts& parts) {
  const PakeResult keys = pake();
  const std::size_t bit = parts.byte() * 8u + parts.byte();
  const std::string plaintext = parts.short_text();
  const std::string forged = parts.rest();

  fuzz::check(!open_box_first(Bytes(forged.begin(), forged.end()), keys),
              "a pairing box made without the key opened");
  fuzz::check(!open_box_first(std::nullopt, keys), "no box opened");

  const Bytes pake3 = phone_side::seal_pake3_box(keys, plaintext);
  fuzz::check(!open_box_first(changed(pake3, bit), keys), "a changed pairing box opened");
  const auto opened = open_box_first(pake3, keys);
  fuzz::check(opened && Bytes(plaintext.begin(), plaintext.end()) == *opened,
              "the phone's pairing box did not open to what was sealed");

  const Bytes paired = seal_pairing_box(keys, plaintext);
  const auto paired_opened = phone_side::open_paired_box(keys, paired);
  fuzz::check(paired_opened && Bytes(plaintext.begin(), plaintext.end()) == *paired_opened,
              "the helper's pairing box did not open for the phone");
  // The forged bytes are tried in this direction too, since the phone opens its box through a
  // different function than the helper.
  fuzz::check(!phone_side::open_paired_box(keys, bytes_of(forged)),
              "a paired box made without the key opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  if (parts.byte() % 2 == 0) {
    session_boxes(parts);
  } else {
    pairing_boxes(parts);
  }
  return 0;
}
