#pragma once

// The phone link's cryptography: the helper's identity key pair, the helper's side of the
// code-keyed exchange that pairs a phone (SPAKE2 on Ristretto255), the key-confirmation codes,
// the pairing boxes, the per-connection key agreement and the boxes of a session.

#include "src/base64.h"
#include "src/random.h"
#include "src/secret_bytes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace tavrinel {

// Both ends mix exactly these bytes into the exchange.
inline constexpr std::string_view kPakeVersionLabel = "tavrinel-pake-v2";
inline constexpr std::string_view kPakeMLabel = "tavrinel-pake-M";
inline constexpr std::string_view kPakeNLabel = "tavrinel-pake-N";
inline constexpr std::string_view kHelperRoleWord = "helper";
inline constexpr std::string_view kPhoneRoleWord = "device";
inline constexpr std::string_view kSessionTranscriptLabel = "tavrinel-session-v2";
inline constexpr std::string_view kPhoneToHelperWord = "p2h";
inline constexpr std::string_view kHelperToPhoneWord = "h2p";

inline constexpr std::size_t kBoxTagBytes = 16;

// Nonce counters of the two pairing boxes.
inline constexpr std::uint64_t kPhonePairingBoxCounter = 1;
inline constexpr std::uint64_t kHelperPairingBoxCounter = 2;

inline constexpr std::string_view kEncryptionCannotFail = "encryption cannot fail";

struct IdentityKeyPair {
  Secret32 secret;
  Key32 public_key;
};

// The public half is X25519(secret, 9); the secret is kept as it came (X25519 clamps inside).
IdentityKeyPair identity_key_pair(Secret32 secret);

// What a session keeps between "pake1" and "pake3".
struct PakeResult {
  Key32 T;  // the phone's element exactly as sent
  Key32 S;  // the helper's element
  Secret32 pairing_key;
};

// The helper's answer to "pake1". Nothing when T is not a valid Ristretto255 encoding; the
// identity element (32 zero bytes) is valid.
std::optional<PakeResult> pake_respond(std::string_view code, const Key32& T,
                                       const RandomSource& random = system_random);

// HMAC-SHA256 under the key of a ‖ b ‖ c, with nothing between the parts.
Key32 hmac_parts(const Secret32& key, std::span<const std::uint8_t> a,
                 std::span<const std::uint8_t> b, std::span<const std::uint8_t> c);

// The helper's key-confirmation code, "mac" of "pake2".
Key32 helper_mac(const PakeResult& pake);

// True only for exactly 32 bytes equal to the phone's expected code; compared in constant time.
bool verify_phone_mac(const PakeResult& pake, std::span<const std::uint8_t> mac);

// The phone's "pake3" box (pairing key, counter 1). Nothing in, or a box that does not open,
// gives nothing.
std::optional<Bytes> open_box_first(const std::optional<Bytes>& box, const PakeResult& pake);

// The helper's "paired" box (pairing key, counter 2).
Bytes seal_pairing_box(const PakeResult& pake, std::string_view plaintext);

// The keys of one connection of a paired phone.
struct SessionKeys {
  Key32 helper_ephemeral_public;
  Secret32 send_key;
  Secret32 receive_key;
  std::uint64_t send_counter = 0;
  std::uint64_t receive_counter = 0;
};

// The key agreement for an accepted "hello". Nothing when any of the three X25519 results is all
// zeros (a low-order phone key), which the session answers like an unknown phone.
std::optional<SessionKeys> derive_session_keys(std::string_view device_id,
                                               const Secret32& identity_secret,
                                               const Key32& phone_static,
                                               const Key32& phone_ephemeral,
                                               const RandomSource& random = system_random);

// HKDF-Expand with length 32: HMAC-SHA256(prk, direction word ‖ 01).
Secret32 hkdf_expand(const Secret32& prk, std::string_view direction_word);

// Opens the next phone box of a session; the receive counter advances only when it opens.
std::optional<Bytes> open_box_next(const std::optional<Bytes>& box, SessionKeys& keys);

// Seals with the send counter, then advances it.
Bytes seal_box_next(SessionKeys& keys, std::string_view plaintext);

// Four zero bytes, then the counter in little-endian order.
std::array<std::uint8_t, 12> box_nonce(std::uint64_t counter);

// ChaCha20-Poly1305 with the nonce of the counter and no associated data: the ciphertext, as long
// as the plaintext, followed by the 16-byte tag.
Bytes seal_box(const Secret32& key, std::uint64_t counter, std::span<const std::uint8_t> plaintext);

// Nothing when the box is shorter than the tag or the tag does not match.
std::optional<Bytes> open_box(const Secret32& key, std::uint64_t counter,
                              std::span<const std::uint8_t> box);

// X25519 of the secret and the base point 9.
Key32 x25519_public(const Secret32& secret);

// X25519 of the secret and a peer's public key; nothing when the result is all zeros.
std::optional<Secret32> x25519(const Secret32& secret, const Key32& peer_public);

// True for a public key whose X25519 with any secret is all zeros; such a phone key is refused.
bool is_low_order_key(const Key32& public_key);

// The steps of the exchange and the key agreement, exposed so that the known-answer vector can
// check each intermediate value and the test phone can reuse them.
namespace detail {

// SHA-512 of the label and the code, reduced modulo the group order: the password scalar w.
Secret32 password_scalar(std::string_view code);

// 64 bytes of the random source reduced modulo the group order (y, or the phone's x).
Secret32 random_scalar(const RandomSource& random);

// The fixed elements M and N, derived from the hashes of their labels.
const Key32& element_m();
const Key32& element_n();

// scalar·B + w·blind: the element one side sends (S with N for the helper, T with M for the
// phone).
Key32 pake_share(const Secret32& scalar, const Secret32& w, const Key32& blind);

// scalar·(peer − w·blind): the shared element K. Nothing when the peer's element does not decode.
std::optional<Secret32> pake_shared_element(const Secret32& scalar, const Secret32& w,
                                            const Key32& blind, const Key32& peer);

// SHA-256(version label ‖ T ‖ S ‖ K).
Secret32 pairing_key(const Key32& T, const Key32& S, const Secret32& K);

// SHA-256(transcript label ‖ device id ‖ phone ephemeral ‖ helper ephemeral).
Key32 transcript_hash(std::string_view device_id, const Key32& phone_ephemeral,
                      const Key32& helper_ephemeral_public);

// HMAC-SHA256(th, dh1 ‖ dh2 ‖ dh3), the HKDF-Extract of the three results.
Secret32 session_prk(const Key32& transcript_hash, const Secret32& dh1, const Secret32& dh2,
                     const Secret32& dh3);

}  // namespace detail

}  // namespace tavrinel
