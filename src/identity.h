#pragma once

// The helper's long-term identity: one 32-byte X25519 secret, kept in the system's key store
// (service: the bundle identifier, account "helper-identity"), or in the private file
// identity.key in the application data folder when the key store does not take it.

#include "platform/key_store/key_store.h"
#include "src/secret_bytes.h"
#include "src/secure.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrinel {

inline constexpr std::string_view kIdentityAccount = "helper-identity";
inline constexpr std::string_view kIdentityKeyFileName = "identity.key";
inline constexpr std::string_view kKeyStoreUnavailableLine =
    "OS key store unavailable, keeping the key in ";
// Followed by the reason: the next start will not find this identity.
inline constexpr std::string_view kKeyFileNotSavedLine = "cannot save the identity key: ";
// Beside the key file: says, without the secret, that the key store holds the identity, so that
// a start where the store cannot be reached never makes a new one.
inline constexpr std::string_view kKeyringMarkerFileName = "identity.keyring";
// Followed by the marker's path and ")".
// Said when the keyring answers without the key that it held (an item deleted, a login keyring
// made afresh): the identity is new, and no phone paired before is served.
inline constexpr std::string_view kKeyringLostKeyLine =
    "the keyring no longer holds the identity key: a new identity was made, and every paired phone "
    "must pair again";
inline constexpr std::string_view kKeyringUnreachableLine =
    "the identity key is in the keyring, which cannot be reached now; phones can connect once it "
    "answers (to start afresh with a new identity, remove ";
// How long a wait for the key store lasts before it is asked again anyway, in case a change of the
// keyring went unannounced.
inline constexpr std::chrono::seconds kIdentityRetry{30};

// One attempt to read the identity secret, or to make one, leaving it where the next start finds
// it:
// - an item of exactly 32 bytes in the key store wins: the marker is written and a key file
//   beside it is deleted (kept when the marker cannot be written);
// - when the marker says the store holds the key but the store cannot be reached (`store` null,
//   not answering, not in time) or its read fails (locked, refused), nothing is made: nothing;
// - otherwise the key file's 32 bytes, else 32 fresh random bytes, are written into the key
//   store, the marker written and the key file deleted; fresh bytes where the marker said the
//   store held the key are a new identity, which one line on standard error says;
// - when the key store cannot be used or refuses the write (a locked keyring refuses it), or when
//   reading it failed for another reason than a missing item (so a stored key that could not be
//   read is never overwritten), the secret goes to the key file instead (mode 0600, written
//   atomically, links not followed) and one line on standard error says so; a failed write of
//   the key file adds one more line with the reason.
// `may_prompt`: a key in a locked keyring may be unlocked through the keyring's prompt. Only a
// failing system random source panics.
std::optional<Secret32> try_load_identity_secret(const std::filesystem::path& data_folder,
                                                 platform::KeyStore* store, bool may_prompt);

// Attempts until the secret is known. While the key store that holds it cannot be reached, one
// line on standard error names the marker to remove to start afresh, and the next attempt waits
// for the store to change (a keyring that starts, or one unlocked in the user's keyring manager),
// or `retry` at most. The first attempt, and the first after a new owner, may prompt. Blocks: run
// it off the GTK thread.
Secret32 load_identity_secret(const std::filesystem::path& data_folder, platform::KeyStore* store,
                              std::chrono::milliseconds retry = kIdentityRetry);

// The identity key pair of the secret above, for the session context.
IdentityKeyPair load_identity_key(const std::filesystem::path& data_folder,
                                  platform::KeyStore* store);

}  // namespace tavrinel
