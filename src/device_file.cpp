/*
 * Turns the list of paired phones into JSON text and back. On loading, parse_devices() feeds the
 * text to an event-driven reader, whose stack of open containers decides which device field each
 * value belongs to. A file that exists but cannot be read or parsed is renamed out of the way, and
 * the caller gets an empty list. On saving, format_devices() builds the complete text before one
 * atomic write replaces the old file.
 */
#include "src/device_file.h"

#include "src/atomic_file.h"
#include "src/error_line.h"
#include "src/utf8_text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tavrinel {
namespace {

constexpr std::string_view kSaveFailedLine = "cannot save the paired phones: ";
constexpr std::string_view kMovedAsideLine = "the file of paired phones could not be read (";
constexpr std::string_view kMovedAsideTo = "); it was moved to ";
constexpr std::string_view kNotMovedAside = "); it could not be moved aside: ";
constexpr std::string_view kBadSuffix = ".bad";
// The names tried are .bad, then .bad.1 up to .bad.99.
constexpr int kMaxBadNames = 100;

// This order is also the element order of a device written as an array, and the index serves as
// the slot in seen[], in store() and in kLastSeen. format_devices() spells the same names out
// itself, so both must change together.
constexpr std::array<std::string_view, 4> kDeviceMembers = {"id", "name", "pk", "last_seen"};
constexpr std::size_t kLastSeen = 3;
constexpr std::string_view kDevicesMember = "devices";

using Json = nlohmann::json;

// A strict reader of the device file on the JSON reader's event interface: it refuses duplicate
// members of the records, wrong types and wrong array lengths, and skips members it does not know
// whatever their value.
class DeviceFileReader : public nlohmann::json_sax<Json> {
 public:
  std::vector<Device> take_devices() { return std::move(devices_); }
  const std::string& error() const { return error_; }

  bool null() override { return scalar(Scalar::kOther); }
  bool boolean(bool) override { return scalar(Scalar::kOther); }
  bool number_integer(number_integer_t) override { return scalar(Scalar::kOther); }
  // The JSON library calls this only for whole numbers that are not negative and fit in 64 bits.
  // -1 arrives in number_integer() and 18446744073709551616 in number_float(), so last_seen
  // refuses both as kOther.
  bool number_unsigned(number_unsigned_t value) override {
    unsigned_value_ = value;
    return scalar(Scalar::kUnsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::kOther); }
  bool string(string_t& value) override {
    // Points at the parser's own string, so it is good only during this call; store() moves the
    // text out before the call returns.
    string_value_ = &value;
    return scalar(Scalar::kString);
  }
  bool binary(binary_t&) override { return scalar(Scalar::kOther); }

  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Only notes in top.slot which member comes next; target() places the value that follows and
  // sets seen[]. Unknown names get slot -1, so repeating one is no error, while a second "id" in
  // one device ends the parse.
  bool key(string_t& name) override {
    Frame& top = frames_.back();
    switch (top.type) {
      case Frame::Type::kSkip:
        return true;
      case Frame::Type::kSavedObject:
        top.slot = name == kDevicesMember ? 0 : -1;
        if (top.slot == 0 && top.seen[0]) {
          return fail("struct Saved: duplicate field `devices`");
        }
        return true;
      case Frame::Type::kDeviceObject:
        top.slot = -1;
        for (std::size_t i = 0; i < kDeviceMembers.size(); ++i) {
          if (name == kDeviceMembers[i]) {
            if (top.seen[i]) {
              return fail("struct Device: duplicate field `" + std::string(kDeviceMembers[i]) +
                          "`");
            }
            top.slot = static_cast<int>(i);
          }
        }
        return true;
      default:
        return fail("unexpected member");
    }
  }

  // Reports malformed JSON only. When a handler returns false the parser stops without calling
  // this, so the more exact message already in error_ stays.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& problem) override {
    return fail("not a JSON text at byte " + std::to_string(position) + ": " + problem.what());
  }

 private:
  enum class Scalar { kString, kUnsigned, kOther };
  enum class Kind { kObject, kArray };

  // One container that is still open. While "a" is read in {"devices":[{"id":"a"}]}, the stack
  // holds kSavedObject, kDeviceList and kDeviceObject.
  struct Frame {
    enum class Type { kSavedObject, kSavedArray, kDeviceList, kDeviceObject, kDeviceArray, kSkip };
    Type type;
    int slot = -1;               // objects: the member being read (-1: unknown); arrays: count
    std::array<bool, 4> seen{};  // members of the record read so far
    int depth = 0;               // kSkip: nesting inside the skipped value
  };

  // Where the value that starts now belongs: which record member, or nothing (skipped).
  enum class Target { kRoot, kSkipped, kDevices, kDevice, kDeviceField, kInvalid };

  // Finds the place of the value that is starting and also records it, by setting seen[] or
  // raising an array's element count. It must therefore run exactly once for each value, as
  // scalar() and open() do. `field` is set only for kDeviceField.
  Target target(int& field) {
    if (frames_.empty()) {
      return done_ ? Target::kInvalid : Target::kRoot;
    }
    Frame& top = frames_.back();
    switch (top.type) {
      case Frame::Type::kSkip:
        return Target::kSkipped;
      case Frame::Type::kSavedObject:
        if (top.slot == 0) {
          top.seen[0] = true;
          return Target::kDevices;
        }
        return Target::kSkipped;
      case Frame::Type::kSavedArray:
        // The inner list of [[...]] finds count 0 and raises it to 1; a second element finds 1 and
        // is refused. Too few elements, as in [], show only in close().
        if (top.slot++ == 0) {
          return Target::kDevices;
        }
        error_ = "struct Saved: invalid length, expected 1 element";
        return Target::kInvalid;
      case Frame::Type::kDeviceList:
        return Target::kDevice;
      case Frame::Type::kDeviceObject:
        if (top.slot < 0) {
          return Target::kSkipped;
        }
        field = top.slot;
        top.seen[static_cast<std::size_t>(field)] = true;
        return Target::kDeviceField;
      case Frame::Type::kDeviceArray:
        if (top.slot >= static_cast<int>(kDeviceMembers.size())) {
          error_ = "struct Device: invalid length, expected 4 elements";
          return Target::kInvalid;
        }
        // The count before the step is the field index: the third element finds 2 and goes to pk.
        field = top.slot++;
        return Target::kDeviceField;
    }
    return Target::kInvalid;
  }

  bool scalar(Scalar kind) {
    int field = -1;
    switch (target(field)) {
      case Target::kSkipped:
        return true;
      case Target::kRoot:
        return fail("invalid type: expected struct Saved");
      case Target::kDevices:
        return fail("struct Saved: `devices` is not a sequence");
      case Target::kDevice:
        return fail("invalid type: expected struct Device");
      case Target::kDeviceField:
        return store(field, kind);
      case Target::kInvalid:
        return fail(error_.empty() ? "unexpected value" : error_);
    }
    return false;
  }

  // Fills the last device, which open() added when its record began. Values are never converted: a
  // null name or a last_seen in quotes is refused by its kind.
  bool store(int field, Scalar kind) {
    Device& device = devices_.back();
    const auto index = static_cast<std::size_t>(field);
    if (index == kLastSeen) {
      if (kind != Scalar::kUnsigned) {
        return fail("struct Device: `last_seen` is not an unsigned 64-bit integer");
      }
      device.last_seen = unsigned_value_;
      return true;
    }
    if (kind != Scalar::kString) {
      return fail("struct Device: `" + std::string(kDeviceMembers[index]) + "` is not a string");
    }
    std::string& slot = index == 0 ? device.id : index == 1 ? device.name : device.pk;
    slot = std::move(*string_value_);
    return true;
  }

  bool open(Kind kind) {
    int field = -1;
    switch (target(field)) {
      case Target::kSkipped:
        // A whole unknown value shares one kSkip frame. For "x": {"a": [1]} the depth is 1 at the
        // object, 2 in the array, then 1 and 0, where close() drops the frame and the enclosing
        // record goes on.
        if (frames_.back().type == Frame::Type::kSkip) {
          ++frames_.back().depth;
        } else {
          frames_.push_back({Frame::Type::kSkip, -1, {}, 1});
        }
        return true;
      case Target::kRoot:
        frames_.push_back(
            {kind == Kind::kObject ? Frame::Type::kSavedObject : Frame::Type::kSavedArray});
        frames_.back().slot = kind == Kind::kObject ? -1 : 0;
        return true;
      case Target::kDevices:
        if (kind != Kind::kArray) {
          return fail("struct Saved: `devices` is not a sequence");
        }
        frames_.push_back({Frame::Type::kDeviceList});
        return true;
      case Target::kDevice:
        // The device must exist before its members arrive, because store() writes into it. If the
        // record fails later, the half-filled entry stays here, but parse_devices() then returns
        // the error instead of the list.
        devices_.emplace_back();
        frames_.push_back(
            {kind == Kind::kObject ? Frame::Type::kDeviceObject : Frame::Type::kDeviceArray});
        frames_.back().slot = kind == Kind::kObject ? -1 : 0;
        return true;
      case Target::kDeviceField:
        return fail("struct Device: `" +
                    std::string(kDeviceMembers[static_cast<std::size_t>(field)]) +
                    "` has the wrong type");
      case Target::kInvalid:
        return fail(error_.empty() ? "unexpected value" : error_);
    }
    return false;
  }

  // Checks what is known only at the end of a container: that no member or element is missing. A
  // device array of three elements is refused here, while a fifth element is already refused by
  // target().
  bool close() {
    Frame& top = frames_.back();
    switch (top.type) {
      case Frame::Type::kSkip:
        if (--top.depth == 0) {
          frames_.pop_back();
        }
        return true;
      case Frame::Type::kSavedObject:
        if (!top.seen[0]) {
          return fail("struct Saved: missing field `devices`");
        }
        break;
      case Frame::Type::kSavedArray:
        if (top.slot != 1) {
          return fail("struct Saved: invalid length, expected 1 element");
        }
        break;
      case Frame::Type::kDeviceList:
        break;
      case Frame::Type::kDeviceObject:
        for (std::size_t i = 0; i < kDeviceMembers.size(); ++i) {
          if (!top.seen[i]) {
            return fail("struct Device: missing field `" + std::string(kDeviceMembers[i]) + "`");
          }
        }
        break;
      case Frame::Type::kDeviceArray:
        if (top.slot != static_cast<int>(kDeviceMembers.size())) {
          return fail("struct Device: invalid length, expected 4 elements");
        }
        break;
    }
    frames_.pop_back();
    // The root value has ended; target() answers a further one with kInvalid.
    if (frames_.empty()) {
      done_ = true;
    }
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::vector<Frame> frames_;
  std::vector<Device> devices_;
  std::string error_;
  std::string* string_value_ = nullptr;
  std::uint64_t unsigned_value_ = 0;
  bool done_ = false;
};

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Invalid UTF-8 would make the whole file unreadable at the next start, so it is replaced.
  for (const char c : utf8_lossy(text)) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20.
    // As unsigned it is 195 and is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Control characters without a short escape take the long form: 0x1B gives the digits 1
        // and b, so the escape ends in 001b.
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Renames an unreadable device file out of the way without replacing an earlier one.
void move_aside(const std::filesystem::path& path, const std::string& reason) {
  for (int i = 0; i < kMaxBadNames; ++i) {
    std::filesystem::path bad = path;
    bad += kBadSuffix;
    if (i > 0) {
      bad += "." + std::to_string(i);
    }
    // RENAME_NOREPLACE makes the check for an existing name and the rename one step, so an earlier
    // .bad file cannot be overwritten. EEXIST leads to the next name; another error ends the
    // search.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
      write_error_line(kMovedAsideLine, reason, kMovedAsideTo, bad.string());
      return;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  // Reached when a rename failed for another reason or all the names are taken; the device file is
  // then still at its old path.
  write_error_line(kMovedAsideLine, reason, kNotMovedAside, std::strerror(errno));
}

}  // namespace

// parse_devices() must be able to read this text back: every member is written even when empty,
// and last_seen is a bare number because the reader refuses a string there.
std::string format_devices(std::span<const Device> devices) {
  std::string out = "{\n  \"devices\": ";
  if (devices.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const Device& device = devices[i];
      out += "    {\n      \"id\": ";
      append_json_string(out, device.id);
      out += ",\n      \"name\": ";
      append_json_string(out, device.name);
      out += ",\n      \"pk\": ";
      append_json_string(out, device.pk);
      out += ",\n      \"last_seen\": ";
      out += std::to_string(device.last_seen);
      // JSON allows no comma after the last element, so of two devices only the first gets one.
      out += i + 1 < devices.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

Result<std::vector<Device>> parse_devices(std::string_view text) {
  // The reader would skip a byte-order mark; a device file never starts with one.
  if (starts_with_byte_order_mark(text)) {
    return make_error("not a JSON text: byte-order mark");
  }
  // The reader takes a NUL byte for the end of the input and would accept whatever follows it;
  // a NUL byte cannot stand anywhere in a JSON text.
  if (text.find('\0') != std::string_view::npos) {
    return make_error("not a JSON text: NUL byte");
  }
  DeviceFileReader reader;
  // The strict flag makes anything but white space after the root value an error, so
  // {"devices":[]} followed by x is refused as a whole.
  const bool ok = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) {
    return make_error(reader.error().empty() ? "not a device file" : reader.error());
  }
  return reader.take_devices();
}

std::vector<Device> load_devices(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kDeviceFileName;
  FileContent content = read_whole_file(path);
  if (!content.ok()) {
    // ENOENT is the one failure with nothing to rename, so it gives the empty list without an
    // error line.
    if (content.error_number != ENOENT) {
      move_aside(path, content.error_text());
    }
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(content.bytes.data()),
                              content.bytes.size());
  auto devices = parse_devices(text);
  if (!devices) {
    move_aside(path, devices.error().message);
    return {};
  }
  return std::move(devices).value();
}

// The false result matters to DeviceFileWriter, which uses this as its default saver and tries
// again later after a failure.
bool save_devices(const std::filesystem::path& path, std::span<const Device> devices) {
  const std::string text = format_devices(devices);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto saved = write_file_atomically(path, bytes, 0666); !saved) {
    write_error_line(kSaveFailedLine, saved.error().message);
    return false;
  }
  return true;
}

}  // namespace tavrinel
