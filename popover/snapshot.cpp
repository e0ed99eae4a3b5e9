#include "popover/snapshot.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "src/utf8_text.h"

namespace tavrinel::popover {
namespace {

using nlohmann::json;

// Reading stops at the first refusal; every reader below returns false once `ok` is false.
class ObjectReader {
 public:
  explicit ObjectReader(const json& object) : object_(object) {}

  bool ok() const { return ok_; }

  void required(const char* name, std::string& out) { read(name, out, true); }
  void required(const char* name, bool& out) { read(name, out, true); }
  void required(const char* name, double& out) { read(name, out, true); }
  void required_integer(const char* name, std::int64_t& out) {
    const json* value = member(name, true);
    if (value == nullptr) {
      return;
    }
    std::optional<std::int64_t> integer = integral(*value);
    if (!integer) {
      ok_ = false;
      return;
    }
    out = *integer;
  }

  template <class T>
  void optional(const char* name, std::optional<T>& out) {
    T value{};
    if (read(name, value, false)) {
      out = std::move(value);
    }
  }

  // The JSON value of a member that must be present and not null, or of an optional member that
  // is present and not null; nullptr otherwise (and a refusal when it was required).
  const json* member(const char* name, bool is_required) {
    if (!ok_) {
      return nullptr;
    }
    auto found = object_.find(name);
    if (found == object_.end() || found->is_null()) {
      ok_ = ok_ && !is_required;
      return nullptr;
    }
    return &*found;
  }

  void refuse() { ok_ = false; }

 private:
  bool read(const char* name, std::string& out, bool is_required) {
    return take(member(name, is_required), &json::is_string, out);
  }
  bool read(const char* name, bool& out, bool is_required) {
    return take(member(name, is_required), &json::is_boolean, out);
  }
  bool read(const char* name, double& out, bool is_required) {
    return take(member(name, is_required), &json::is_number, out);
  }

  template <class T>
  bool take(const json* value, bool (json::*is_type)() const noexcept, T& out) {
    if (value == nullptr) {
      return false;
    }
    if (!(value->*is_type)()) {
      ok_ = false;
      return false;
    }
    out = value->get<T>();
    return true;
  }

  // A whole number that fits a signed 64-bit count, written as an integer or as a number with a
  // fraction of zero ("47821.0"); a number with a fraction, or beyond the range, is refused.
  static std::optional<std::int64_t> integral(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
      auto unsigned_value = value.get<std::uint64_t>();
      if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_float()) {
      double number = value.get<double>();
      // 2^63 is exact as a double; the range is [-2^63, 2^63).
      constexpr double kLimit = 9223372036854775808.0;
      if (std::isfinite(number) && std::trunc(number) == number && number >= -kLimit &&
          number < kLimit) {
        return static_cast<std::int64_t>(number);
      }
    }
    return std::nullopt;
  }

  const json& object_;
  bool ok_ = true;
};

template <class Row, class ReadRow>
void read_rows(ObjectReader& reader, const char* name, std::vector<Row>& rows, ReadRow read_row) {
  const json* array = reader.member(name, true);
  if (array == nullptr) {
    return;
  }
  if (!array->is_array()) {
    reader.refuse();
    return;
  }
  rows.reserve(array->size());
  for (const json& element : *array) {
    if (!element.is_object()) {
      reader.refuse();
      return;
    }
    ObjectReader row_reader(element);
    Row row;
    read_row(row_reader, row);
    if (!row_reader.ok()) {
      reader.refuse();
      return;
    }
    rows.push_back(std::move(row));
  }
}

}  // namespace

std::optional<Snapshot> decode_snapshot(std::string_view text) {
  // The JSON reader skips a byte-order mark and takes a NUL byte for the end of the input, which
  // would accept whatever follows it; neither can stand in a snapshot.
  if (starts_with_byte_order_mark(text) || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  ObjectReader reader(document);
  Snapshot s;
  reader.required("name", s.name);
  reader.required("ip", s.ip);
  reader.required_integer("port", s.port);
  reader.required("version", s.version);
  reader.required("code", s.code);
  reader.required("secs_left", s.secs_left);
  reader.required("code_ttl", s.code_ttl);
  reader.required("enabled", s.enabled);
  reader.required("wifi_enabled", s.wifi_enabled);
  reader.required("net_status", s.net_status);
  reader.required("ble_enabled", s.ble_enabled);
  reader.optional("apps_enabled", s.apps_enabled);
  reader.required("ble_status", s.ble_status);
  reader.required("autostart", s.autostart);
  reader.required("pair_link", s.pair_link);
  read_rows(reader, "devices", s.devices, [](ObjectReader& row, Device& device) {
    row.required("id", device.id);
    row.required("name", device.name);
    row.required("connected", device.connected);
    row.optional("via", device.via);
    row.required("last_seen", device.last_seen);
  });
  read_rows(reader, "pending", s.pending, [](ObjectReader& row, Pending& pending) {
    row.required("id", pending.id);
    row.required("name", pending.name);
  });
  if (const json* update = reader.member("update", false)) {
    if (!update->is_object()) {
      return std::nullopt;
    }
    ObjectReader update_reader(*update);
    Update value;
    update_reader.required("version", value.version);
    update_reader.required("installing", value.installing);
    update_reader.optional("error", value.error);
    if (!update_reader.ok()) {
      return std::nullopt;
    }
    s.update = std::move(value);
  }
  reader.optional("input_allowed", s.input_allowed);
  reader.optional("update_check", s.update_check);
  reader.optional("waiting_for_keyring", s.waiting_for_keyring);
  reader.optional("port_taken", s.port_taken);
  if (const json* again = reader.member("pair_again", false)) {
    if (!again->is_object()) {
      return std::nullopt;
    }
    ObjectReader again_reader(*again);
    PairAgain value;
    again_reader.required("title", value.title);
    again_reader.required("body", value.body);
    if (!again_reader.ok()) {
      return std::nullopt;
    }
    s.pair_again = std::move(value);
  }
  if (!reader.ok()) {
    return std::nullopt;
  }
  return s;
}

}  // namespace tavrinel::popover
