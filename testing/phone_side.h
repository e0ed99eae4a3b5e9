#pragma once

// The phone's half of the link's cryptography, for the test phone and the tools that play a
// phone against the helper. The helper itself never links this.

#include "src/secure.h"

#include <optional>
#include <span>
#include <string_view>

namespace tavrinel::phone_side {

// The phone's opening of the exchange: its scalar x and T = x·B + w·M, sent as "pake1".
struct PakeStart {
  Secret32 x;
  Key32 T;
};

PakeStart pake_start(std::string_view code, const RandomSource& random = system_random);

// With the helper's S from "pake2": K = x·(S − w·N) and the pairing key, in the same record the
// helper keeps. Nothing when S is not a valid encoding.
std::optional<PakeResult> pake_finish(std::string_view code, const PakeStart& start,
                                      const Key32& S);

// The phone's key-confirmation code, "mac" of "pake3".
Key32 phone_mac(const PakeResult& pake);

// Whether the helper's "mac" of "pake2" is right (exactly 32 bytes, constant time).
bool verify_helper_mac(const PakeResult& pake, std::span<const std::uint8_t> mac);

// The phone's "pake3" box, and the opening of the helper's "paired" box.
Bytes seal_pake3_box(const PakeResult& pake, std::string_view plaintext);
std::optional<Bytes> open_paired_box(const PakeResult& pake, std::span<const std::uint8_t> box);

// A fresh X25519 key pair: the phone's static key, or the ephemeral key of one connection.
IdentityKeyPair x25519_key_pair(const RandomSource& random = system_random);

// The phone's side of the key agreement after "hello_ack": the same keys as the helper's, with
// send and receive swapped (send = phone-to-helper, receive = helper-to-phone), counters at 0.
// Nothing when any X25519 result is all zeros.
std::optional<SessionKeys> derive_session_keys(std::string_view device_id,
                                               const Secret32& static_secret,
                                               const Secret32& ephemeral_secret,
                                               const Key32& helper_identity_public,
                                               const Key32& helper_ephemeral_public);

}  // namespace tavrinel::phone_side
