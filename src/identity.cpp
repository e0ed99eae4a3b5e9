#include "src/identity.h"

#include "src/app_names.h"
#include "src/atomic_file.h"
#include "src/error_line.h"
#include "src/secure.h"

#include <sodium.h>
#include <unistd.h>

#include <optional>
#include <thread>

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

// Notes that the key store holds the identity; false when the note could not be written.
bool remember_store_holds_key(const std::filesystem::path& marker) {
  constexpr std::string_view kNote = "the identity key is kept in the keyring\n";
  return write_file_atomically(
             marker, std::span(reinterpret_cast<const std::uint8_t*>(kNote.data()), kNote.size()),
             0600, ModeRule::kExact)
      .ok();
}

}  // namespace

std::optional<Secret32> try_load_identity_secret(const std::filesystem::path& data_folder,
                                                 platform::KeyStore* store, bool may_prompt) {
  const std::filesystem::path key_file = data_folder / kIdentityKeyFileName;
  const std::filesystem::path marker = data_folder / kKeyringMarkerFileName;

  std::unique_ptr<platform::KeyStoreEntry> entry;
  if (store != nullptr) {
    if (auto opened = store->open(kBundleIdentifier, kIdentityAccount); opened.ok()) {
      entry = std::move(opened).value();
    }
  }

  bool may_write_store = entry != nullptr;
  bool store_answered = false;
  if (entry) {
    platform::KeyStoreRead stored = may_prompt ? entry->read_unlocking() : entry->read();
    if (stored.status == platform::KeyStoreRead::Status::kFound) {
      if (auto secret = secret_of(stored.data.bytes())) {
        if (remember_store_holds_key(marker)) {
          delete_key_file(key_file);
        }
        return std::move(*secret);
      }
      store_answered = true;
    } else if (stored.status == platform::KeyStoreRead::Status::kFailed) {
      // The store may hold the key and merely refuse to hand it out now: writing would destroy it.
      may_write_store = false;
    } else {
      store_answered = true;
    }
  }

  bool key_lost = false;
  if (std::error_code error; std::filesystem::exists(marker, error)) {
    if (!store_answered) {
      // The key is in a store that cannot be reached or read now: a new one would be a new
      // identity that no paired phone knows.
      return std::nullopt;
    }
    // The store answered that it holds no key: whoever removed it wants a new identity.
    ::unlink(marker.c_str());
    key_lost = true;
  }

  std::optional<Secret32> from_file = read_key_file(key_file);
  if (key_lost && !from_file) {
    // Every phone paired before is refused from now on, while the panel still lists it.
    write_error_line(kKeyringLostKeyLine);
  }
  Secret32 secret = from_file ? std::move(*from_file) : fresh_secret();

  if (may_write_store && entry->write(secret.span()).ok()) {
    if (remember_store_holds_key(marker)) {
      delete_key_file(key_file);
    }
    return secret;
  }

  write_error_line(kKeyStoreUnavailableLine, key_file.string());
  if (auto saved = write_file_atomically(key_file, secret.span(), 0600, ModeRule::kExact); !saved) {
    write_error_line(kKeyFileNotSavedLine, saved.error().message);
  }
  return secret;
}

Secret32 load_identity_secret(const std::filesystem::path& data_folder, platform::KeyStore* store,
                              std::chrono::milliseconds retry) {
  bool may_prompt = true;
  bool said = false;
  for (;;) {
    // Followed from before the attempt, so that a keyring that starts or is unlocked during it
    // counts.
    std::unique_ptr<platform::KeyStoreWatch> watch = store != nullptr ? store->watch() : nullptr;
    if (auto secret = try_load_identity_secret(data_folder, store, may_prompt)) {
      return std::move(*secret);
    }
    if (!said) {
      write_error_line(kKeyringUnreachableLine, (data_folder / kKeyringMarkerFileName).string(),
                       ")");
      said = true;
    }
    if (watch) {
      // A keyring unlocked another way is read without a prompt; a new one may need its prompt.
      may_prompt = watch->wait(retry) == platform::KeyStoreChange::kNewOwner;
    } else {
      std::this_thread::sleep_for(retry);
      may_prompt = false;
    }
  }
}

IdentityKeyPair load_identity_key(const std::filesystem::path& data_folder,
                                  platform::KeyStore* store) {
  return identity_key_pair(load_identity_secret(data_folder, store));
}

}  // namespace tavrinel
