#pragma once

// The helper's long-term identity: one 32-byte X25519 secret, kept in the system's key store
// (service: the bundle identifier, account "helper-identity"), or in the private file
// identity.key in the application data folder when the key store does not take it.

#include "platform/key_store/key_store.h"
#include "src/secret_bytes.h"
#include "src/secure.h"

#include <filesystem>
#include <string_view>

namespace tavrinel {

inline constexpr std::string_view kIdentityAccount = "helper-identity";
inline constexpr std::string_view kIdentityKeyFileName = "identity.key";
inline constexpr std::string_view kKeyStoreUnavailableLine =
    "OS key store unavailable, keeping the key in ";
// Followed by the reason: the next start will not find this identity.
inline constexpr std::string_view kKeyFileNotSavedLine = "cannot save the identity key: ";

// Reads the identity secret, or makes one, and leaves it where the next start finds it:
// - an item of exactly 32 bytes in the key store wins, and a key file beside it is deleted;
// - otherwise the key file's 32 bytes, else 32 fresh random bytes, are written into the key
//   store and the key file is deleted;
// - when the key store cannot be used (`store` null or not answering) or refuses the write, or
//   when reading it failed for another reason than a missing item (so a stored key that could not
//   be read is never overwritten), the secret goes to the key file instead (mode 0600, written
//   atomically, links not followed) and one line on standard error says so; a failed write of
//   the key file adds one more line with the reason.
// Never fails; only a failing system random source panics.
Secret32 load_identity_secret(const std::filesystem::path& data_folder, platform::KeyStore* store);

// The identity key pair of the secret above, for the session context.
IdentityKeyPair load_identity_key(const std::filesystem::path& data_folder,
                                  platform::KeyStore* store);

}  // namespace tavrinel
