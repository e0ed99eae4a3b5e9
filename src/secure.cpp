/*
 * Pairs two devices by a short code, then protects their messages. pake_respond turns the code and
 * the peer's share into a pairing key, which keys the MACs and the two pairing boxes.
 * derive_session_keys mixes three X25519 results into one key per direction, and seal_box_next and
 * open_box_next use those keys with counters kept in SessionKeys. Unusable peer input comes back
 * as nullopt, while library failures that valid inputs cannot cause panic.
 */
#include "src/secure.h"

#include "src/runtime/panic.h"

#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace tavrinel {
namespace {

constexpr std::string_view kCryptoCannotStart = "the crypto library cannot start";
constexpr std::string_view kInvalidElement = "group operation on an invalid element";
constexpr std::string_view kBasePointFailed = "X25519 of the base point failed";

// sodium_init picks the fastest implementations and must run before the first primitive.
void ensure_sodium() {
  // The static runs sodium_init once, even when several threads arrive together. The call returns
  // 1 when the library is already initialised, so 0 and 1 both count as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    panic(kCryptoCannotStart);
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// scalar·point for a point known to be a valid encoding. The library refuses an identity product;
// here the identity is the right answer, and its encoding is 32 zero bytes.
void ristretto_mul(std::span<std::uint8_t, 32> out, const Secret32& scalar,
                   std::span<const std::uint8_t, 32> point) {
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), point.data()) != 0) {
    // The multiplication fails in the same way for a bad encoding and for an identity product, so
    // the point is checked again to tell them apart.
    if (crypto_core_ristretto255_is_valid_point(point.data()) == 0) {
      panic(kInvalidElement);
    }
    sodium_memzero(out.data(), out.size());
  }
}

// scalar·B; only a scalar of zero gives the identity, which the library refuses.
void ristretto_mul_base(std::span<std::uint8_t, 32> out, const Secret32& scalar) {
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0) {
    sodium_memzero(out.data(), out.size());
  }
}

// Hashes the label to 64 bytes and maps them onto the group. Both sides can thus compute the
// element from the text alone, and nobody learns its discrete logarithm to the base point, which
// the blinding in pake_share relies on.
Key32 element_from_label(std::string_view label) {
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512(digest.data(), bytes_of(label).data(), label.size());
  Key32 element{};
  if (crypto_core_ristretto255_from_hash(element.data(), digest.data()) != 0) {
    panic(kInvalidElement);
  }
  return element;
}

// The parts are joined with no lengths between them: "ab","c" and "a","bc" give the same MAC.
// Callers must pass parts whose boundaries are clear from their sizes.
void hmac_into(std::span<const std::uint8_t, 32> key,
               std::initializer_list<std::span<const std::uint8_t>> parts,
               std::span<std::uint8_t, 32> out) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  for (const auto part : parts) {
    crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  }
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state holds material derived from the key, and unlike SecretBytes it does not wipe itself.
  sodium_memzero(&state, sizeof state);
}

}  // namespace

IdentityKeyPair identity_key_pair(Secret32 secret) {
  // Must come before the move below, which leaves zeros in `secret`.
  const Key32 public_key = x25519_public(secret);
  return IdentityKeyPair{std::move(secret), public_key};
}

namespace detail {

// Hashes the version label and the code to 64 bytes and reduces them modulo the group order. The
// label ties the scalar to this protocol version, so changing it changes every result for the same
// code.
Secret32 password_scalar(std::string_view code) {
  ensure_sodium();
  SecretBytes<crypto_hash_sha512_BYTES> digest;
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, bytes_of(kPakeVersionLabel).data(), kPakeVersionLabel.size());
  crypto_hash_sha512_update(&state, bytes_of(code).data(), code.size());
  crypto_hash_sha512_final(&state, digest.data());
  sodium_memzero(&state, sizeof state);
  Secret32 w;
  crypto_core_ristretto255_scalar_reduce(w.data(), digest.data());
  return w;
}

// Draws 64 bytes for a 32-byte scalar, because reducing so wide a number leaves no noticeable bias
// towards small values. `random` must fill the whole span.
Secret32 random_scalar(const RandomSource& random) {
  SecretBytes<crypto_core_ristretto255_NONREDUCEDSCALARBYTES> wide;
  random(wide.span());
  Secret32 scalar;
  crypto_core_ristretto255_scalar_reduce(scalar.data(), wide.data());
  return scalar;
}

// Derived on the first call and then shared. Neither this nor element_n starts the library itself;
// pake_respond has already done so when it calls them.
const Key32& element_m() {
  static const Key32 m = element_from_label(kPakeMLabel);
  return m;
}

const Key32& element_n() {
  static const Key32 n = element_from_label(kPakeNLabel);
  return n;
}

// Computes scalar·B + w·blind. Only a peer that knows the code, and so w, can subtract the second
// term again.
Key32 pake_share(const Secret32& scalar, const Secret32& w, const Key32& blind) {
  ensure_sodium();
  Secret32 own;
  ristretto_mul_base(own.span(), scalar);
  Secret32 blinding;
  ristretto_mul(blinding.span(), w, blind);
  Key32 share{};
  if (crypto_core_ristretto255_add(share.data(), own.data(), blinding.data()) != 0) {
    panic(kInvalidElement);
  }
  return share;
}

// Computes scalar·(peer − w·blind), where `blind` is the element the peer used, not our own. With
// peer = x·B + w·M and our scalar y this gives x·y·B, the same element the peer reaches from our
// share. A wrong code does not fail here: it yields a different element, which shows up only when
// a MAC is checked.
std::optional<Secret32> pake_shared_element(const Secret32& scalar, const Secret32& w,
                                            const Key32& blind, const Key32& peer) {
  ensure_sodium();
  // The share comes from the other side, so a bad encoding is an ordinary refusal; past this check
  // it would panic in the subtraction.
  if (crypto_core_ristretto255_is_valid_point(peer.data()) == 0) {
    return std::nullopt;
  }
  Secret32 blinding;
  ristretto_mul(blinding.span(), w, blind);
  // peer − w·blind is the peer's own term, as secret as its scalar.
  Secret32 unblinded;
  if (crypto_core_ristretto255_sub(unblinded.data(), peer.data(), blinding.data()) != 0) {
    panic(kInvalidElement);
  }
  Secret32 shared;
  ristretto_mul(shared.span(), scalar, unblinded.span());
  return shared;
}

// Both sides must hash the same values in the same order. T, S and K are 32 bytes each, so no
// separators are needed.
Secret32 pairing_key(const Key32& T, const Key32& S, const Secret32& K) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, bytes_of(kPakeVersionLabel).data(), kPakeVersionLabel.size());
  crypto_hash_sha256_update(&state, T.data(), T.size());
  crypto_hash_sha256_update(&state, S.data(), S.size());
  crypto_hash_sha256_update(&state, K.data(), K.size());
  Secret32 key;
  crypto_hash_sha256_final(&state, key.data());
  sodium_memzero(&state, sizeof state);
  return key;
}

// The device id is the one part of varying length. It stands between a fixed label and 64 bytes of
// keys, so its ends are unambiguous.
Key32 transcript_hash(std::string_view device_id, const Key32& phone_ephemeral,
                      const Key32& helper_ephemeral_public) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, bytes_of(kSessionTranscriptLabel).data(),
                            kSessionTranscriptLabel.size());
  crypto_hash_sha256_update(&state, bytes_of(device_id).data(), device_id.size());
  crypto_hash_sha256_update(&state, phone_ephemeral.data(), phone_ephemeral.size());
  crypto_hash_sha256_update(&state, helper_ephemeral_public.data(), helper_ephemeral_public.size());
  Key32 hash{};
  crypto_hash_sha256_final(&state, hash.data());
  return hash;
}

// The extract step of HKDF, with the transcript hash as salt. A different device id or ephemeral
// key therefore changes the session keys, and so does swapping two of the DH results.
Secret32 session_prk(const Key32& transcript_hash, const Secret32& dh1, const Secret32& dh2,
                     const Secret32& dh3) {
  Secret32 prk;
  hmac_into(transcript_hash, {dh1.span(), dh2.span(), dh3.span()}, prk.span());
  return prk;
}

}  // namespace detail

std::optional<PakeResult> pake_respond(std::string_view code, const Key32& T,
                                       const RandomSource& random) {
  ensure_sodium();
  // Checked before any hashing or random draw, so a malformed share costs little.
  if (crypto_core_ristretto255_is_valid_point(T.data()) == 0) {
    return std::nullopt;
  }
  const Secret32 w = detail::password_scalar(code);
  const Secret32 y = detail::random_scalar(random);
  // Our share is blinded with N, while T is unblinded with M. The peer has to use them the other
  // way round.
  const Key32 S = detail::pake_share(y, w, detail::element_n());
  std::optional<Secret32> K = detail::pake_shared_element(y, w, detail::element_m(), T);
  if (!K) {
    return std::nullopt;
  }
  return PakeResult{T, S, detail::pairing_key(T, S, *K)};
}

Key32 hmac_parts(const Secret32& key, std::span<const std::uint8_t> a,
                 std::span<const std::uint8_t> b, std::span<const std::uint8_t> c) {
  Key32 mac{};
  hmac_into(key.span(), {a, b, c}, mac);
  return mac;
}

// The role word goes in first, so with distinct words one side's MAC cannot be returned as the
// other's over the same T and S.
Key32 helper_mac(const PakeResult& pake) {
  return hmac_parts(pake.pairing_key, bytes_of(kHelperRoleWord), pake.T, pake.S);
}

bool verify_phone_mac(const PakeResult& pake, std::span<const std::uint8_t> mac) {
  // crypto_verify_32 reads exactly 32 bytes whatever the span's size, so the length must be
  // settled first.
  if (mac.size() != crypto_auth_hmacsha256_BYTES) {
    return false;
  }
  const Key32 expected = hmac_parts(pake.pairing_key, bytes_of(kPhoneRoleWord), pake.T, pake.S);
  // Compares in constant time, so the timing does not tell how many leading bytes matched.
  return crypto_verify_32(expected.data(), mac.data()) == 0;
}

std::optional<Bytes> open_box_first(const std::optional<Bytes>& box, const PakeResult& pake) {
  if (!box) {
    return std::nullopt;
  }
  // A missing box and one that does not open give the same nullopt.
  return open_box(pake.pairing_key, kPhonePairingBoxCounter, *box);
}

Bytes seal_pairing_box(const PakeResult& pake, std::string_view plaintext) {
  // The counter is fixed, so seal only one plaintext per pairing key: a second would repeat the
  // nonce. Both directions share this key, so the two pairing counters must differ.
  return seal_box(pake.pairing_key, kHelperPairingBoxCounter, bytes_of(plaintext));
}

std::optional<SessionKeys> derive_session_keys(std::string_view device_id,
                                               const Secret32& identity_secret,
                                               const Key32& phone_static,
                                               const Key32& phone_ephemeral,
                                               const RandomSource& random) {
  ensure_sodium();
  Secret32 ephemeral;
  // Raw random bytes will do, since X25519 clamps the scalar itself.
  random(ephemeral.span());
  const Key32 ephemeral_public = x25519_public(ephemeral);
  // The phone reaches the same three values from its own secrets. The first pairs both ephemeral
  // keys, the second brings in our identity and the third the phone's static key.
  const std::optional<Secret32> dh1 = x25519(ephemeral, phone_ephemeral);
  const std::optional<Secret32> dh2 = x25519(identity_secret, phone_ephemeral);
  const std::optional<Secret32> dh3 = x25519(ephemeral, phone_static);
  if (!dh1 || !dh2 || !dh3) {
    return std::nullopt;
  }
  const Key32 th = detail::transcript_hash(device_id, phone_ephemeral, ephemeral_public);
  const Secret32 prk = detail::session_prk(th, *dh1, *dh2, *dh3);
  // With a key for each direction, equal counters on the two sides do not repeat a key and nonce
  // pair.
  return SessionKeys{ephemeral_public, hkdf_expand(prk, kHelperToPhoneWord),
                     hkdf_expand(prk, kPhoneToHelperWord)};
}

// The expand step of HKDF, cut to its first block: HMAC of the word followed by the byte 0x01. One
// block is 32 bytes, exactly the key size, so no loop is needed.
Secret32 hkdf_expand(const Secret32& prk, std::string_view direction_word) {
  static constexpr std::array<std::uint8_t, 1> kFirstBlock{0x01};
  Secret32 key;
  hmac_into(prk.span(), {bytes_of(direction_word), kFirstBlock}, key.span());
  return key;
}

std::optional<Bytes> open_box_next(const std::optional<Bytes>& box, SessionKeys& keys) {
  if (!box) {
    return std::nullopt;
  }
  std::optional<Bytes> plaintext = open_box(keys.receive_key, keys.receive_counter, *box);
  // Only a box that opens moves the counter. At counter 5, a repeated box 4 or an early box 6
  // fails and 5 is still expected.
  if (plaintext) {
    ++keys.receive_counter;
  }
  return plaintext;
}

Bytes seal_box_next(SessionKeys& keys, std::string_view plaintext) {
  Bytes box = seal_box(keys.send_key, keys.send_counter, bytes_of(plaintext));
  // Advancing after every box keeps nonces unique under this key. Nothing locks `keys`, so calls
  // for one session must not overlap.
  ++keys.send_counter;
  return box;
}

// Four zero bytes, then the counter in little-endian order: 0x0102 puts 0x02 in byte 4 and 0x01 in
// byte 5.
std::array<std::uint8_t, 12> box_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  return nonce;
}

Bytes seal_box(const Secret32& key, std::uint64_t counter,
               std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kBoxTagBytes);
  static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    panic(kEncryptionCannotFail);
  }
  const auto nonce = box_nonce(counter);
  // The tag follows the ciphertext, so 5 bytes of plaintext make a 21-byte box.
  Bytes box(plaintext.size() + kBoxTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(box.data(), &written, plaintext.data(),
                                                plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                                key.data()) != 0 ||
      written != box.size()) {
    panic(kEncryptionCannotFail);
  }
  return box;
}

std::optional<Bytes> open_box(const Secret32& key, std::uint64_t counter,
                              std::span<const std::uint8_t> box) {
  ensure_sodium();
  // Without this check the subtraction below would wrap around to a huge size. A box of just the
  // tag is allowed and opens to empty plaintext.
  if (box.size() < kBoxTagBytes) {
    return std::nullopt;
  }
  const auto nonce = box_nonce(counter);
  Bytes plaintext(box.size() - kBoxTagBytes);
  unsigned long long written = 0;
  // Fails if the key, the counter or any byte of the box differs from what was sealed.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, box.data(),
                                                box.size(), nullptr, 0, nonce.data(),
                                                key.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

Key32 x25519_public(const Secret32& secret) {
  ensure_sodium();
  Key32 public_key{};
  // A clamped scalar times the base point is never the neutral point.
  if (crypto_scalarmult_base(public_key.data(), secret.data()) != 0) {
    panic(kBasePointFailed);
  }
  return public_key;
}

std::optional<Secret32> x25519(const Secret32& secret, const Key32& peer_public) {
  ensure_sodium();
  Secret32 shared;
  // The library reports failure when the product is all zeros, as a low-order peer key gives; such
  // a result would not depend on our secret.
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) {
    return std::nullopt;
  }
  return shared;
}

bool is_low_order_key(const Key32& public_key) {
  // Any clamped scalar is a multiple of the cofactor and below 8·l, so its product with a point is
  // zero exactly when the point has low order.
  static const Secret32 probe = [] {
    Secret32 scalar;
    std::fill(scalar.span().begin(), scalar.span().end(), std::uint8_t{0x5a});
    return scalar;
  }();
  return !x25519(probe, public_key).has_value();
}

}  // namespace tavrinel
