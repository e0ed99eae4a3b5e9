#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "src/base64.h"

namespace tavrinel::test {

inline std::string base64_text(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(bytes);
}

// A minisign key pair made in-process, and signatures in the minisign file format, for tests and
// benchmarks that must not start the minisign tool for every signature.
struct MinisignSigner {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::array<std::uint8_t, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};

  MinisignSigner() {
    if (sodium_init() < 0) {
      return;
    }
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }

  // The same key pair every time for the same seed.
  explicit MinisignSigner(const std::array<std::uint8_t, crypto_sign_SEEDBYTES>& seed) {
    if (sodium_init() < 0) {
      return;
    }
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }

  // The updater setting of the public key, as the minisign tool writes the key file.
  std::string setting() const {
    std::vector<std::uint8_t> line = {'E', 'd'};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), public_key.begin(), public_key.end());
    const std::string text = "untrusted comment: minisign public key\n" + base64_text(line) + "\n";
    return base64_text(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // The feed's signature text of `message` with this trusted comment, prehashed ("ED") or legacy
  // ("Ed").
  std::string sign(const std::vector<std::uint8_t>& message, bool prehashed,
                   const std::string& comment) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    if (prehashed) {
      std::array<std::uint8_t, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                           secret_key.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           secret_key.data());
    }
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    std::vector<std::uint8_t> global(crypto_sign_BYTES);
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                         secret_key.data());
    const std::string text = "untrusted comment: signature\n" + base64_text(line) +
                             "\ntrusted comment: " + comment + "\n" + base64_text(global) + "\n";
    return base64_text(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
};

}  // namespace tavrinel::test
