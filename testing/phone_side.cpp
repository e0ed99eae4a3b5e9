/*
 * Plays the phone in the pairing exchange and in the session key agreement, by calling the shared
 * primitives with the phone's choice of constants. The scalar and share from pake_start go back
 * into pake_finish, whose record then keys the mac and box functions. Nothing is remembered here
 * between calls, so the caller must keep the PakeStart and pass the same code to both steps. The
 * session keys do not depend on that record: they come from X25519 key pairs and the device id.
 */
#include "testing/phone_side.h"

#include <sodium.h>

namespace tavrinel::phone_side {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PakeStart pake_start(std::string_view code, const RandomSource& random) {
  Secret32 x = detail::random_scalar(random);
  const Key32 T = detail::pake_share(x, detail::password_scalar(code), detail::element_m());
  return PakeStart{std::move(x), T};
}

std::optional<PakeResult> pake_finish(std::string_view code, const PakeStart& start,
                                      const Key32& S) {
  // A mistyped code is not reported here: it leads to a different pairing key, which then shows as
  // a mac that verify_helper_mac rejects.
  std::optional<Secret32> K =
      detail::pake_shared_element(start.x, detail::password_scalar(code), detail::element_n(), S);
  if (!K) {
    return std::nullopt;
  }
  return PakeResult{start.T, S, detail::pairing_key(start.T, S, *K)};
}

Key32 phone_mac(const PakeResult& pake) {
  return hmac_parts(pake.pairing_key, bytes_of(kPhoneRoleWord), pake.T, pake.S);
}

bool verify_helper_mac(const PakeResult& pake, std::span<const std::uint8_t> mac) {
  // The length has to be checked first, because crypto_verify_32 reads 32 bytes from both pointers
  // whatever the span's size.
  if (mac.size() != crypto_auth_hmacsha256_BYTES) {
    return false;
  }
  return crypto_verify_32(helper_mac(pake).data(), mac.data()) == 0;
}

Bytes seal_pake3_box(const PakeResult& pake, std::string_view plaintext) {
  return seal_box(pake.pairing_key, kPhonePairingBoxCounter, bytes_of(plaintext));
}

std::optional<Bytes> open_paired_box(const PakeResult& pake, std::span<const std::uint8_t> box) {
  return open_box(pake.pairing_key, kHelperPairingBoxCounter, box);
}

IdentityKeyPair x25519_key_pair(const RandomSource& random) {
  Secret32 secret;
  random(secret.span());
  return identity_key_pair(std::move(secret));
}

std::optional<SessionKeys> derive_session_keys(std::string_view device_id,
                                               const Secret32& static_secret,
                                               const Secret32& ephemeral_secret,
                                               const Key32& helper_identity_public,
                                               const Key32& helper_ephemeral_public) {
  // The three results differ in which keys meet: both ephemerals, then the phone's ephemeral with
  // the helper's identity, then the phone's static key with the helper's ephemeral. session_prk
  // takes them in this order.
  const std::optional<Secret32> dh1 = x25519(ephemeral_secret, helper_ephemeral_public);
  const std::optional<Secret32> dh2 = x25519(ephemeral_secret, helper_identity_public);
  const std::optional<Secret32> dh3 = x25519(static_secret, helper_ephemeral_public);
  if (!dh1 || !dh2 || !dh3) {
    return std::nullopt;
  }
  const Key32 th =
      detail::transcript_hash(device_id, x25519_public(ephemeral_secret), helper_ephemeral_public);
  const Secret32 prk = detail::session_prk(th, *dh1, *dh2, *dh3);
  return SessionKeys{helper_ephemeral_public, hkdf_expand(prk, kPhoneToHelperWord),
                     hkdf_expand(prk, kHelperToPhoneWord)};
}

}  // namespace tavrinel::phone_side
