#include "src/identity.h"

#include "src/app_names.h"
#include "src/atomic_file.h"
#include "src/base64.h"
#include "src/error_line.h"
#include "src/secure.h"

#include <poll.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <optional>

namespace tavrinel {
namespace {

Secret32 fresh_secret() {
  Secret32 secret;
  system_random(secret.span());
  return secret;
}

std::optional<Secret32> secret_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != Secret32::size()) {
    return std::nullopt;
  }
  return Secret32(bytes.first<Secret32::size()>());
}

// The key file's secret when it holds exactly 32 bytes.
std::optional<Secret32> read_key_file(const std::filesystem::path& path) {
  // One byte more than a key tells a longer file from a key.
  FileContent content = read_whole_file(path, Links::kRefuse, Secret32::size() + 1);
  std::optional<Secret32> secret;
  if (content.ok()) {
    secret = secret_of(content.bytes);
  }
  if (!content.bytes.empty()) {
    sodium_memzero(content.bytes.data(), content.bytes.size());
  }
  return secret;
}

// Also removes a copy that a save killed half-way may have left beside it.
void delete_key_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  ::unlink(temporary_file_for(path).c_str());
}

constexpr std::string_view kMarkerNote = "the identity key is kept in the keyring\n";
constexpr std::string_view kMarkerPublicKey = "public key: ";
// More than a marker ever holds: a larger file is read only this far.
constexpr std::size_t kMarkerReadLimit = 4096;

// Notes that the key store holds the identity of this public key; false when the note could not
// be written.
bool remember_store_holds_key(const std::filesystem::path& marker, const Key32& public_key) {
  std::string note(kMarkerNote);
  note.append(kMarkerPublicKey).append(base64_encode(public_key)).push_back('\n');
  return write_file_atomically(
             marker, std::span(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()),
             0600, ModeRule::kExact)
      .ok();
}

// The public key that the marker names; none without a marker, or for one written before markers
// named it.
std::optional<Key32> marker_public_key(const std::filesystem::path& marker) {
  const FileContent content = read_whole_file(marker, Links::kRefuse, kMarkerReadLimit);
  if (!content.ok()) {
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(content.bytes.data()),
                              content.bytes.size());
  const std::size_t at = text.find(kMarkerPublicKey);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view value = text.substr(at + kMarkerPublicKey.size());
  return decode_key32(value.substr(0, value.find('\n')));
}

Key32 public_key_of(const Secret32& secret) {
  return identity_key_pair(secret.clone()).public_key;
}

// The public key of the identity used before this attempt: the one the marker names, else the
// key file's.
std::optional<Key32> previous_public_key(const std::filesystem::path& marker,
                                         const std::filesystem::path& key_file) {
  if (auto named = marker_public_key(marker)) {
    return named;
  }
  if (auto from_file = read_key_file(key_file)) {
    return public_key_of(*from_file);
  }
  return std::nullopt;
}

// Follows the marker from its making on, so that a wait for the key it names ends as soon as the
// user removes it (or moves it, or replaces it). Without a marker, or where it cannot be
// followed, it never wakes anyone.
class MarkerWatch {
 public:
  explicit MarkerWatch(const std::filesystem::path& marker)
      : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (descriptor_ >= 0 && ::inotify_add_watch(descriptor_, marker.c_str(),
                                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      ::close(descriptor_);
      descriptor_ = -1;
    }
  }
  ~MarkerWatch() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  MarkerWatch(const MarkerWatch&) = delete;
  MarkerWatch& operator=(const MarkerWatch&) = delete;

  // Readable once the marker has changed; -1 when it is not followed.
  int descriptor() const { return descriptor_; }

  // Until the marker changes, or `limit` has passed.
  void wait(std::chrono::milliseconds limit) const {
    pollfd changed{descriptor_, POLLIN, 0};
    ::poll(&changed, descriptor_ >= 0 ? 1 : 0, static_cast<int>(limit.count()));
  }

 private:
  int descriptor_;
};

IdentityAttempt waiting(IdentityWait why) {
  IdentityAttempt attempt;
  attempt.wait = why;
  return attempt;
}

}  // namespace

IdentityAttempt attempt_identity(const std::filesystem::path& data_folder,
                                 platform::KeyStore* store, bool may_prompt) {
  const std::filesystem::path key_file = data_folder / kIdentityKeyFileName;
  const std::filesystem::path marker = data_folder / kKeyringMarkerFileName;
  const std::optional<Key32> previous = previous_public_key(marker, key_file);
  // Any secret but the one used before is a change of identity, which one line says.
  const auto settled = [&previous](Secret32 secret, IdentityOrigin origin) {
    IdentityAttempt attempt;
    if (origin == IdentityOrigin::kKept && previous && *previous != public_key_of(secret)) {
      write_error_line(kOtherKeyLine);
      origin = IdentityOrigin::kChanged;
    }
    attempt.secret = std::move(secret);
    attempt.origin = origin;
    return attempt;
  };

  std::unique_ptr<platform::KeyStoreEntry> entry;
  if (store != nullptr) {
    if (auto opened = store->open(kBundleIdentifier, kIdentityAccount); opened.ok()) {
      entry = std::move(opened).value();
    }
  }

  bool may_write_store = entry != nullptr;
  std::optional<IdentityWait> unanswered = IdentityWait::kUnreachable;
  if (entry) {
    platform::KeyStoreRead stored = may_prompt ? entry->read_unlocking() : entry->read();
    switch (stored.status) {
      case platform::KeyStoreRead::Status::kFound:
        if (auto secret = secret_of(stored.data.bytes())) {
          if (remember_store_holds_key(marker, public_key_of(*secret))) {
            delete_key_file(key_file);
          }
          return settled(std::move(*secret), IdentityOrigin::kKept);
        }
        unanswered.reset();
        break;
      case platform::KeyStoreRead::Status::kNotFound:
        unanswered.reset();
        break;
      case platform::KeyStoreRead::Status::kLocked:
        // The store holds the key and merely refuses to hand it out now: writing would destroy it.
        may_write_store = false;
        unanswered = IdentityWait::kLocked;
        break;
      case platform::KeyStoreRead::Status::kFailed:
        may_write_store = false;
        break;
      case platform::KeyStoreRead::Status::kQuitting:
        // The helper is ending: nothing is made or written, and nothing said.
        return waiting(IdentityWait::kQuitting);
    }
  }

  bool key_lost = false;
  if (std::error_code error; std::filesystem::exists(marker, error)) {
    if (unanswered) {
      // The key is in a store that cannot be reached or read now: a new one would be a new
      // identity that no paired phone knows.
      return waiting(*unanswered);
    }
    // The store answered that it holds no key: whoever removed it wants a new identity.
    ::unlink(marker.c_str());
    key_lost = true;
  }

  std::optional<Secret32> from_file = read_key_file(key_file);
  IdentityOrigin origin = IdentityOrigin::kKept;
  if (!from_file) {
    origin = IdentityOrigin::kMadeAfresh;
    if (key_lost) {
      write_error_line(kKeyringLostKeyLine);
      origin = IdentityOrigin::kChanged;
    }
  }
  Secret32 secret = from_file ? std::move(*from_file) : fresh_secret();

  if (may_write_store && entry->write(secret.span()).ok()) {
    if (remember_store_holds_key(marker, public_key_of(secret))) {
      delete_key_file(key_file);
    }
    return settled(std::move(secret), origin);
  }

  write_error_line(kKeyStoreUnavailableLine, key_file.string());
  if (auto saved = write_file_atomically(key_file, secret.span(), 0600, ModeRule::kExact); !saved) {
    write_error_line(kKeyFileNotSavedLine, saved.error().message);
  }
  return settled(std::move(secret), origin);
}

std::optional<Secret32> try_load_identity_secret(const std::filesystem::path& data_folder,
                                                 platform::KeyStore* store, bool may_prompt) {
  return attempt_identity(data_folder, store, may_prompt).secret;
}

std::optional<LoadedIdentity> load_identity(const std::filesystem::path& data_folder,
                                            platform::KeyStore* store,
                                            std::chrono::milliseconds retry) {
  bool may_prompt = true;
  std::optional<IdentityWait> said;
  for (;;) {
    // Both followed from before the attempt, so that a keyring that starts or is unlocked, or a
    // marker removed, during it counts.
    std::unique_ptr<platform::KeyStoreWatch> watch = store != nullptr ? store->watch() : nullptr;
    const MarkerWatch marker(data_folder / kKeyringMarkerFileName);
    IdentityAttempt attempt = attempt_identity(data_folder, store, may_prompt);
    if (attempt.secret) {
      if (said && attempt.origin == IdentityOrigin::kMadeAfresh) {
        // The marker went while the key it named was waited for.
        write_error_line(kMarkerRemovedLine);
        attempt.origin = IdentityOrigin::kChanged;
      }
      return LoadedIdentity{std::move(*attempt.secret), attempt.origin};
    }
    if (attempt.wait == IdentityWait::kQuitting) {
      return std::nullopt;
    }
    if (said != attempt.wait) {
      write_error_line(
          attempt.wait == IdentityWait::kLocked ? kKeyringLockedLine : kKeyringUnreachableLine,
          (data_folder / kKeyringMarkerFileName).string(), ")");
      said = attempt.wait;
    }
    if (watch) {
      // A keyring unlocked another way is read without a prompt; a new one may need its prompt.
      may_prompt = watch->wait(retry, marker.descriptor()) == platform::KeyStoreChange::kNewOwner;
    } else {
      marker.wait(retry);
      may_prompt = false;
    }
  }
}

std::optional<Secret32> load_identity_secret(const std::filesystem::path& data_folder,
                                             platform::KeyStore* store,
                                             std::chrono::milliseconds retry) {
  std::optional<LoadedIdentity> loaded = load_identity(data_folder, store, retry);
  if (!loaded) {
    return std::nullopt;
  }
  return std::move(loaded->secret);
}

std::optional<IdentityKeyPair> load_identity_key(const std::filesystem::path& data_folder,
                                                 platform::KeyStore* store) {
  std::optional<Secret32> secret = load_identity_secret(data_folder, store);
  if (!secret) {
    return std::nullopt;
  }
  return identity_key_pair(std::move(*secret));
}

}  // namespace tavrinel
