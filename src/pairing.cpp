/*
 * Holds the helper's shared pairing state: the current code, the paired devices, their live
 * connections, the requests waiting for the user's answer and the on/off switches. One mutex
 * guards these, and public methods take it themselves, while refresh_code, replace_code and save
 * expect the caller to hold it. Changes to the device list are handed to a background writer.
 * Removing or forgetting devices also signals the change watch, whose subscribers get no data and
 * have to query the state again.
 */
#include "src/pairing.h"

#include "src/utf8_text.h"

#include <algorithm>
#include <array>

namespace tavrinel {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_removed_from_names(char32_t c) {
  // Covers the C0 and C1 control characters with DEL, and the Unicode marks, embeddings, overrides
  // and isolates that steer text direction. Left in, they could break or reorder the line in which
  // a name is shown.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

rt::ChangeSender make_change_watch() {
  // The first receiver is dropped: the watch starts with none.
  return rt::change_watch().first;
}

}  // namespace

std::string_view ble_status_word(BleStatus status) {
  switch (status) {
    case BleStatus::kStarting:
      return "starting";
    case BleStatus::kOn:
      return "on";
    case BleStatus::kOff:
      return "off";
    case BleStatus::kUnavailable:
      return "unavailable";
    case BleStatus::kDenied:
      return "denied";
  }
  // Reached only with a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new status has no word.
  return "starting";
}

std::string generate_code(const RandomSource& random) {
  static_assert(kCodeAlphabet.size() == 32, "each random byte picks one character uniformly");
  std::array<std::uint8_t, kCodeLength> bytes{};
  random(bytes);
  std::string code;
  for (const std::uint8_t b : bytes) {
    // With 32 characters, each one is hit by exactly 8 of the 256 byte values, so the remainder
    // favours none; byte 37 picks index 5. An alphabet whose size does not divide 256 would skew
    // the choice.
    code += kCodeAlphabet[b % kCodeAlphabet.size()];
  }
  return code;
}

std::string random_hex(std::size_t n, const RandomSource& random) {
  std::vector<std::uint8_t> bytes(n);
  random(bytes);
  std::string text;
  text.reserve(2 * n);
  for (const std::uint8_t b : bytes) {
    // The high half comes first, so byte 0xA3 becomes "a3" and n bytes give 2n characters.
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 0x0F];
  }
  return text;
}

std::string clean_phone_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts kept characters, not bytes: removed ones use up none of it, and each bad
  // sequence counts as one replacement character. Stopping between whole scalars means a
  // multi-byte character is never cut.
  while (!name.empty() && kept < kMaxNameChars) {
    const DecodedScalar next = decode_utf8_scalar(name);
    if (!next.valid) {
      append_utf8(out, kReplacementCharacter);
      ++kept;
    } else if (!is_removed_from_names(next.scalar)) {
      out.append(name.substr(0, next.length));
      ++kept;
    }
    name.remove_prefix(next.length);
  }
  return out;
}

AppState::AppState(std::filesystem::path path, std::vector<Device> devices, AppStateOptions options)
    : path_(std::move(path)),
      clock_(options.clock != nullptr ? *options.clock : rt::system_clock()),
      random_(options.random ? std::move(options.random) : RandomSource(system_random)),
      changed_(make_change_watch()),
      writer_(path_, std::move(options.save), options.save_retry),
      devices_(std::move(devices)) {
  // Needs the random source and the clock to be set already. No lock is taken, since no other
  // thread can know the object yet.
  replace_code();
}

void AppState::refresh_code() {
  if (clock_.now() - code_created_ >= kCodeLifetime) {
    replace_code();
  }
}

void AppState::replace_code() {
  // Code, creation time and attempt count change together, so a new code starts with a full
  // lifetime and no attempts used.
  code_ = generate_code(random_);
  code_created_ = clock_.now();
  attempts_ = 0;
}

void AppState::save() {
  // Only a copy is made under the lock; the disk is written by the writer's own thread.
  writer_.save(devices_);
}

std::string AppState::code_for_attempt() {
  std::lock_guard lock(mutex_);
  refresh_code();
  // Copied before counting, because the attempt that reaches kAttemptsPerCode is still checked
  // against the code it was started with, while later ones meet a new code.
  std::string code = code_;
  if (++attempts_ >= kAttemptsPerCode) {
    replace_code();
  }
  return code;
}

void AppState::new_code() {
  std::lock_guard lock(mutex_);
  replace_code();
}

std::string AppState::current_code() {
  std::lock_guard lock(mutex_);
  refresh_code();
  return code_;
}

Device AppState::add_device(std::string_view name, std::string_view pk) {
  Device device{random_hex(kDeviceIdBytes, random_), clean_phone_name(name), std::string(pk),
                rt::unix_now(clock_)};
  std::lock_guard lock(mutex_);
  // A phone that pairs again with the same public key replaces its old entry and gets a new id, so
  // the list holds no duplicate keys from here.
  std::erase_if(devices_, [&](const Device& d) { return d.pk == pk; });
  devices_.push_back(device);
  // A code that has led to a pairing is used up; the next phone needs the new one.
  replace_code();
  save();
  return device;
}

void AppState::remove_device(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
    if (const auto found = connections_.find(id); found != connections_.end()) {
      connections_.erase(found);
    }
    save();
  }
  // Sent after the lock is released, so a subscriber that queries the state at once sees the
  // removal and does not wait for this thread. It is sent even when no device had the id.
  changed_.send(std::monostate{});
}

std::vector<Device> AppState::forget_devices() {
  std::vector<Device> forgotten;
  {
    std::lock_guard lock(mutex_);
    // With nothing to forget there is no write and no signal.
    if (devices_.empty()) {
      return forgotten;
    }
    forgotten = std::exchange(devices_, {});
    connections_.clear();
    save();
  }
  changed_.send(std::monostate{});
  return forgotten;
}

void AppState::touch_device(std::string_view id) {
  const std::uint64_t now = rt::unix_now(clock_);
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
  if (found != devices_.end()) {
    // Last contact is kept in whole seconds, so a phone back within the same second changes
    // nothing: the list as it stands is already written or on its way to the disk, and only a
    // save that failed is tried again. A phone that reconnects in a loop then costs one write a
    // second, not one per return.
    if (found->last_seen == now && !writer_.last_save_failed()) {
      return;
    }
    found->last_seen = now;
  }
  save();
}

std::optional<Device> AppState::find_device(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
  if (found == devices_.end()) {
    return std::nullopt;
  }
  // A copy, so the result stays usable after the lock is gone and the list changes.
  return *found;
}

bool AppState::has_device(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
}

std::vector<Device> AppState::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

bool AppState::flush_saves(std::chrono::milliseconds limit) {
  // The deadline uses the real steady clock rather than clock_, so a substituted clock does not
  // affect how long this waits.
  return writer_.flush(std::chrono::steady_clock::now() + limit);
}

LinkToken AppState::new_link_token() {
  std::lock_guard lock(mutex_);
  // Each link gets its own number, which lets clear_connection tell an old link from its
  // successor.
  return next_link_++;
}

void AppState::set_connection(std::string_view id, std::string_view transport, LinkToken link) {
  std::lock_guard lock(mutex_);
  // The newest link wins: a phone that reconnects overwrites its earlier entry.
  connections_.insert_or_assign(std::string(id), Connection{std::string(transport), link});
}

void AppState::clear_connection(std::string_view id, LinkToken link) {
  std::lock_guard lock(mutex_);
  // A late goodbye from an old link must not erase a newer one. If link 7 is replaced by link 8
  // and then closes, the tokens differ and the entry for 8 stays.
  if (const auto found = connections_.find(id);
      found != connections_.end() && found->second.link == link) {
    connections_.erase(found);
  }
}

std::pair<std::string, rt::OneshotReceiver<bool>> AppState::add_pending(std::string_view name) {
  auto [sender, receiver] = rt::oneshot<bool>();
  std::string id = random_hex(kRequestIdBytes, random_);
  std::string cleaned = clean_phone_name(name);
  std::lock_guard lock(mutex_);
  // The sender stays in the list while the caller keeps the receiver; answer_pending later joins
  // the two through the id. The id is copied here because it is also returned.
  pending_.push_back(PendingRequest{std::move(sender), id, std::move(cleaned)});
  return {std::move(id), std::move(receiver)};
}

std::optional<std::string> AppState::pending_name(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const PendingRequest& r) { return r.id == id; });
  if (found == pending_.end()) {
    return std::nullopt;
  }
  return found->name;
}

void AppState::answer_pending(std::string_view id, bool allow) {
  std::vector<PendingRequest> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const PendingRequest& r) { return r.id == id; });
    // An unknown or already answered id is ignored, so a second answer has no effect.
    if (found == pending_.end()) {
      return;
    }
    if (found->answer) {
      found->answer->send(allow);
      found->answer.reset();
    }
    // A partition keeps the removed requests intact at the end, in contrast to std::remove_if, so
    // they can be moved out and destroyed after the lock is released. The remaining requests keep
    // their order.
    const auto first_removed = std::stable_partition(
        pending_.begin(), pending_.end(), [&](const PendingRequest& r) { return r.id != id; });
    std::move(first_removed, pending_.end(), std::back_inserter(removed));
    pending_.erase(first_removed, pending_.end());
  }
}

void AppState::remove_pending(std::string_view id) {
  // The requests are dropped outside the lock: dropping a sender wakes whoever waits on it.
  std::vector<PendingRequest> removed;
  std::lock_guard lock(mutex_);
  const auto first_removed = std::stable_partition(
      pending_.begin(), pending_.end(), [&](const PendingRequest& r) { return r.id != id; });
  std::move(first_removed, pending_.end(), std::back_inserter(removed));
  pending_.erase(first_removed, pending_.end());
}

bool AppState::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void AppState::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}

bool AppState::wifi_enabled() const {
  std::lock_guard lock(mutex_);
  return wifi_enabled_;
}

void AppState::set_wifi_enabled(bool on) {
  std::lock_guard lock(mutex_);
  wifi_enabled_ = on;
}

bool AppState::ble_enabled() const {
  std::lock_guard lock(mutex_);
  return ble_enabled_;
}

void AppState::set_ble_enabled(bool on) {
  std::lock_guard lock(mutex_);
  ble_enabled_ = on;
}

bool AppState::apps_enabled() const {
  std::lock_guard lock(mutex_);
  return apps_enabled_;
}

void AppState::set_apps_enabled(bool on) {
  std::lock_guard lock(mutex_);
  apps_enabled_ = on;
}

BleStatus AppState::ble_status() const {
  std::lock_guard lock(mutex_);
  return ble_status_;
}

void AppState::set_ble_status(BleStatus status) {
  std::lock_guard lock(mutex_);
  ble_status_ = status;
}

void AppState::set_ble(bool on, BleStatus status) {
  std::lock_guard lock(mutex_);
  // Both fields change under one lock, so status() cannot show the new switch with the old state.
  ble_enabled_ = on;
  ble_status_ = status;
}

PairingStatus AppState::status() {
  std::lock_guard lock(mutex_);
  refresh_code();
  PairingStatus status;
  status.code = code_;
  const auto elapsed = clock_.now() - code_created_;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(kCodeLifetime - elapsed);
  // The clock is read again after the refresh, so the code may have expired in between; the lower
  // bound of 0 keeps a negative rest from turning into a huge unsigned number. Fractions are cut
  // off: 1.2 seconds after creation, the lifetime less 2 is shown.
  status.secs_left = elapsed <= std::chrono::steady_clock::duration::zero()
                         ? static_cast<std::uint64_t>(kCodeLifetime.count())
                         : static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0));
  status.enabled = enabled_;
  status.wifi_enabled = wifi_enabled_;
  status.ble_enabled = ble_enabled_;
  status.apps_enabled = apps_enabled_;
  status.ble_status = ble_status_;
  status.devices.reserve(devices_.size());
  for (const Device& device : devices_) {
    DeviceRow row{device.id, device.name, false, std::nullopt, device.last_seen};
    // Devices without a live link keep connected as false and via empty.
    if (const auto found = connections_.find(device.id); found != connections_.end()) {
      row.connected = true;
      row.via = found->second.transport;
    }
    status.devices.push_back(std::move(row));
  }
  status.pending.reserve(pending_.size());
  for (const PendingRequest& request : pending_) {
    status.pending.push_back({request.id, request.name});
  }
  return status;
}

rt::ChangeReceiver AppState::subscribe_changes() const {
  return changed_.subscribe();
}

}  // namespace tavrinel
