#pragma once

// The one shared record of the pairing: the pairing code with its lifetime and attempt count, the
// paired phones (kept in the device file), the pairing requests that wait for the user's answer,
// the phones connected right now, the Bluetooth LE status word and the four switches. Every
// operation takes the one inner lock for one short step and never waits while holding it.

#include "src/device_file.h"
#include "src/device_file_writer.h"
#include "src/random.h"
#include "src/runtime/clock.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/watch.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrinel {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 6;
inline constexpr std::chrono::seconds kCodeLifetime{300};
inline constexpr std::uint32_t kAttemptsPerCode = 5;
inline constexpr std::size_t kMaxNameChars = 60;
inline constexpr std::size_t kDeviceIdBytes = 8;   // 16 hexadecimal characters
inline constexpr std::size_t kRequestIdBytes = 6;  // 12 hexadecimal characters

// Transport names that sessions record with their connection.
inline constexpr std::string_view kTransportWifi = "wifi";
inline constexpr std::string_view kTransportBluetooth = "bluetooth";

// The state of the Bluetooth LE service as that service reports it.
enum class BleStatus { kStarting, kOn, kOff, kUnavailable, kDenied };
// "starting", "on", "off", "unavailable", "denied".
std::string_view ble_status_word(BleStatus status);

// Six characters, each drawn uniformly from kCodeAlphabet.
std::string generate_code(const RandomSource& random = system_random);
// n random bytes as 2n lowercase hexadecimal digits, in the order drawn.
std::string random_hex(std::size_t n, const RandomSource& random = system_random);

// A name as a phone sent it, made fit to store and show: ill-formed UTF-8 becomes U+FFFD, control
// characters (U+0000-U+001F, U+007F-U+009F) and bidirectional controls (U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) are removed, and the rest is cut to its first 60 characters
// (Unicode scalar values; a character is never split).
std::string clean_phone_name(std::string_view name);

// Names the link that holds a connection record.
using LinkToken = std::uint64_t;

// One pairing request that waits for the user's answer.
struct PendingRequest {
  std::optional<rt::OneshotSender<bool>> answer;  // empty once the answer has been sent
  std::string id;                                 // 12 lowercase hexadecimal characters
  std::string name;                               // cleaned, at most 60 characters
};

// One paired phone as the status record shows it.
struct DeviceRow {
  std::string id;
  std::string name;
  bool connected = false;
  std::optional<std::string> via;  // the transport name while connected
  std::uint64_t last_seen = 0;

  bool operator==(const DeviceRow&) const = default;
};

struct PendingRow {
  std::string id;
  std::string name;

  bool operator==(const PendingRow&) const = default;
};

// What the status record and the popover take from the pairing state, read in one step so that
// the code, its remaining time, the switches and the lists agree with each other.
struct PairingStatus {
  std::string code;
  std::uint64_t secs_left = 0;  // whole seconds until the code expires, at most 300
  bool enabled = true;
  bool wifi_enabled = true;
  bool ble_enabled = true;
  bool apps_enabled = true;
  BleStatus ble_status = BleStatus::kStarting;
  std::vector<DeviceRow> devices;
  std::vector<PendingRow> pending;
};

struct AppStateOptions {
  const rt::Clock* clock = nullptr;  // null: the system's clocks
  RandomSource random;               // empty: system_random
  DeviceSaver save;                  // empty: save_devices; runs on the state's file writer
  SaveRetry save_retry;              // when a failed save is tried again
};

class AppState {
 public:
  // `path` is the device file, `devices` what it held at start-up. A fresh pairing code is made;
  // the switches are on and the Bluetooth LE status is "starting".
  AppState(std::filesystem::path path, std::vector<Device> devices, AppStateOptions options = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Pairing code.

  // The code for one pairing attempt: a code 300 s old is replaced first; the fifth attempt is the
  // last one served by a code, which is replaced right after it.
  std::string code_for_attempt();
  // A fresh code, its 300 s restarted and no attempts.
  void new_code();
  // The current code, replaced first when it is 300 s old (for the pairing link).
  std::string current_code();

  // Paired phones.

  // Every change of the list below hands the whole list to the state's file writer, which saves
  // it later on a thread of its own, and tries again while that fails; flush_saves waits for
  // that.

  // Stores a phone the user allowed: a new id, the cleaned name, `pk` as sent, last_seen now.
  // Every record with the same `pk` is replaced; the pairing code is replaced; the file saved.
  Device add_device(std::string_view name, std::string_view pk);
  // Forgets every record with this id and its connection, saves the file (also for an unknown
  // id) and then, with the lock released, wakes every receiver of the change watch.
  void remove_device(std::string_view id);
  // Forgets every paired phone and its connection, saves the file and then, with the lock
  // released, wakes every receiver of the change watch; the phones it forgot, in the list's
  // order. An empty list stays as it is, and nothing is written.
  std::vector<Device> forget_devices();
  // Sets last_seen of the first record with this id to now and saves the file (also for an
  // unknown id); when last_seen already is now and the last save did not fail, it writes nothing.
  void touch_device(std::string_view id);
  std::optional<Device> find_device(std::string_view id) const;
  bool has_device(std::string_view id) const;
  std::vector<Device> devices() const;
  // Waits for the save of the list as it stands: true when it is written; false when that save
  // failed or `limit` came first.
  bool flush_saves(std::chrono::milliseconds limit);

  // Live connections. Each link (session) takes a token of its own; the record of a phone is held
  // by the link that made it last.

  // A token no link had before.
  LinkToken new_link_token();
  // Makes or replaces the record of `id`: connected over `transport`, held by `link`.
  void set_connection(std::string_view id, std::string_view transport, LinkToken link);
  // Removes the record of `id` only while `link` holds it, so a link that stops speaking for a
  // phone never clears the record that another link of the same phone made since.
  void clear_connection(std::string_view id, LinkToken link);

  // Pairing requests.

  // Registers a request under a new id and returns the id with the receiving end of its answer:
  // true allows the phone; false, or the request going without an answer, denies it.
  std::pair<std::string, rt::OneshotReceiver<bool>> add_pending(std::string_view name);
  std::optional<std::string> pending_name(std::string_view id) const;
  // Sends the answer to the first request with this id (dropped when nobody waits any more) and
  // removes every request with this id. Nothing happens for an unknown id.
  void answer_pending(std::string_view id, bool allow);
  // Removes every request with this id; whoever still waits sees its channel closed.
  void remove_pending(std::string_view id);

  // Switches (never stored) and the Bluetooth LE status word.

  bool enabled() const;
  void set_enabled(bool on);
  bool wifi_enabled() const;
  void set_wifi_enabled(bool on);
  bool ble_enabled() const;
  void set_ble_enabled(bool on);
  bool apps_enabled() const;
  void set_apps_enabled(bool on);
  BleStatus ble_status() const;
  void set_ble_status(BleStatus status);
  // The Bluetooth LE service writes both in one step.
  void set_ble(bool on, BleStatus status);

  // The status record's view, after replacing a code that is 300 s old.
  PairingStatus status();

  // A receiver of the change watch; it counts what happened so far as seen and is woken by every
  // later removal of a paired phone.
  rt::ChangeReceiver subscribe_changes() const;

 private:
  // Under the lock.
  void refresh_code();
  void replace_code();
  void save();

  const std::filesystem::path path_;
  const rt::Clock& clock_;
  const RandomSource random_;
  rt::ChangeSender changed_;
  DeviceFileWriter writer_;

  mutable std::mutex mutex_;
  std::string code_;
  std::chrono::steady_clock::time_point code_created_;
  std::uint32_t attempts_ = 0;
  std::vector<Device> devices_;
  std::vector<PendingRequest> pending_;
  struct Connection {
    std::string transport;
    LinkToken link = 0;
  };
  std::map<std::string, Connection, std::less<>> connections_;
  LinkToken next_link_ = 1;
  BleStatus ble_status_ = BleStatus::kStarting;
  bool enabled_ = true;
  bool wifi_enabled_ = true;
  bool ble_enabled_ = true;
  bool apps_enabled_ = true;
};

}  // namespace tavrinel
