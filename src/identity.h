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
// Beside the key file: says, without the secret, that the key store holds the identity, and
// names that identity's public key, so that a start where the store cannot be reached never
// makes a new one, and a start that finds another key says so.
inline constexpr std::string_view kKeyringMarkerFileName = "identity.keyring";

// The lines that say a change of identity: no phone paired before is served from now on.
// The keyring answers without the key that it held (an item deleted, a login keyring made
// afresh, a keyring folder reset, a keyring that holds no keyring at all).
inline constexpr std::string_view kKeyringLostKeyLine =
    "the keyring no longer holds the identity key: a new identity was made, and every paired phone "
    "must pair again";
// A key other than the one used before (another keyring answers, or the keyring's key replaced
// the key file's).
inline constexpr std::string_view kOtherKeyLine =
    "the identity key found is not the one used before: the identity changed, and every paired "
    "phone must pair again";
// The user removed the marker while the helper waited for the keyring.
inline constexpr std::string_view kMarkerRemovedLine =
    "identity.keyring was removed: a new identity was made, and every paired phone must pair again";
// No trace of the identity that the paired phones know is left (neither keyring nor key file).
inline constexpr std::string_view kNoKeyFoundLine =
    "no identity key was found: a new identity was made, and every paired phone must pair again";

// The lines that say why the identity waits; each is followed by the marker's path and ")".
inline constexpr std::string_view kKeyringUnreachableLine =
    "the identity key is in the keyring, which cannot be reached now; phones can connect once it "
    "answers (to start afresh with a new identity, remove ";
inline constexpr std::string_view kKeyringLockedLine =
    "the identity key is in the keyring, which stays locked (its unlock was refused); phones can "
    "connect once it is unlocked (to start afresh with a new identity, remove ";
// How long a wait for the key store lasts before it is asked again anyway, in case a change of the
// keyring went unannounced.
inline constexpr std::chrono::seconds kIdentityRetry{30};

// The identity of a start beside the one the helper used before (as far as the marker and the
// key file tell).
enum class IdentityOrigin {
  kKept,        // the identity used before, or the first one when nothing tells of another
  kMadeAfresh,  // fresh random bytes, with nothing left that tells of an identity used before
  kChanged,     // another identity than the one used before, which a line has said
};

// Why an attempt did not find the secret: the key store that holds it cannot be reached (not
// answering, not in time, failing), or its keyring stays locked; or a quit has begun, and the
// helper ends without it.
enum class IdentityWait { kUnreachable, kLocked, kQuitting };

struct IdentityAttempt {
  std::optional<Secret32> secret;
  IdentityOrigin origin = IdentityOrigin::kKept;
  IdentityWait wait = IdentityWait::kUnreachable;  // only while there is no secret
};

// One attempt to read the identity secret, or to make one, leaving it where the next start finds
// it:
// - an item of exactly 32 bytes in the key store wins: the marker is written and a key file
//   beside it is deleted (kept when the marker cannot be written);
// - when the marker says the store holds the key but the store cannot be reached (`store` null,
//   not answering, not in time) or its read fails (locked, refused), nothing is made: no secret,
//   and why;
// - otherwise the key file's 32 bytes, else 32 fresh random bytes, are written into the key
//   store, the marker written and the key file deleted; fresh bytes where the marker said the
//   store held the key are a new identity, which one line on standard error says; a store that
//   answers and holds no keyring at all answers without the key;
// - when the key store cannot be used or refuses the write (a locked keyring refuses it), or when
//   reading it failed for another reason than a missing item (so a stored key that could not be
//   read is never overwritten), the secret goes to the key file instead (mode 0600, written
//   atomically, links not followed) and one line on standard error says so; a failed write of
//   the key file adds one more line with the reason;
// - a secret whose public key differs from the one used before (the marker's, else the key
//   file's) is a change of identity, which one line says.
// `may_prompt`: a key in a locked keyring may be unlocked through the keyring's prompt. Only a
// failing system random source panics.
IdentityAttempt attempt_identity(const std::filesystem::path& data_folder,
                                 platform::KeyStore* store, bool may_prompt);
// The secret of one such attempt, if it found or made one.
std::optional<Secret32> try_load_identity_secret(const std::filesystem::path& data_folder,
                                                 platform::KeyStore* store, bool may_prompt);

struct LoadedIdentity {
  Secret32 secret;
  IdentityOrigin origin = IdentityOrigin::kKept;
};

// Attempts until the secret is known. While the key store that holds it cannot be reached or
// stays locked, one line on standard error says which (once more each time that changes) and
// names the marker to remove to start afresh; the next attempt waits for the store to change (a
// keyring that starts, or one unlocked in the user's keyring manager), for the marker to go, or
// `retry` at most. A marker removed during the wait gives a new identity at once, which one line
// says. The first attempt, and the first after a new owner, may prompt. Nothing, and no line,
// once a quit has begun (the store says so): an unlock prompt the quit took back was not refused.
// Blocks: run it off the GTK thread.
std::optional<LoadedIdentity> load_identity(const std::filesystem::path& data_folder,
                                            platform::KeyStore* store,
                                            std::chrono::milliseconds retry = kIdentityRetry);
std::optional<Secret32> load_identity_secret(const std::filesystem::path& data_folder,
                                             platform::KeyStore* store,
                                             std::chrono::milliseconds retry = kIdentityRetry);

// The identity key pair of the secret above, for the session context.
std::optional<IdentityKeyPair> load_identity_key(const std::filesystem::path& data_folder,
                                                 platform::KeyStore* store);

}  // namespace tavrinel
