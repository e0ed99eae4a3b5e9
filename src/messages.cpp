#include "src/messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "src/runtime/panic.h"
#include "src/secure.h"
#include "src/utf8_text.h"

namespace tavrinel {
namespace {

using json = nlohmann::json;

// ---- Reading ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kPlainTags{"pake1", "pake3", "hello", "x"};
constexpr std::array<std::string_view, 14> kCommandTags{
    "move",   "scroll", "click",  "button", "volume", "key", "text",
    "action", "ping",   "forget", "apps",   "open",   "url", "icon"};

// Field names per variant, in the order of the array form.
using FieldNames = std::span<const std::string_view>;
constexpr std::array<std::string_view, 1> kPake1Fields{"T"};
constexpr std::array<std::string_view, 2> kPake3Fields{"mac", "box"};
constexpr std::array<std::string_view, 3> kHelloFields{"id", "e", "v"};
constexpr std::array<std::string_view, 1> kXFields{"c"};
constexpr std::array<std::string_view, 2> kDeltaFields{"dx", "dy"};
constexpr std::array<std::string_view, 1> kButtonNameFields{"b"};
constexpr std::array<std::string_view, 2> kButtonFields{"b", "down"};
constexpr std::array<std::string_view, 1> kVolumeFields{"v"};
constexpr std::array<std::string_view, 2> kKeyFields{"k", "mods"};
constexpr std::array<std::string_view, 1> kTextFields{"s"};
constexpr std::array<std::string_view, 1> kActionFields{"a"};
constexpr std::array<std::string_view, 1> kIdFields{"id"};
constexpr std::array<std::string_view, 1> kUrlFields{"u"};
constexpr std::array<std::string_view, 2> kPhoneHelloFields{"name", "pk"};

// Every name that is a field of some variant of the type; other members are not kept.
constexpr std::array<std::string_view, 7> kPlainFieldNames{"T", "mac", "box", "id", "e", "v", "c"};
constexpr std::array<std::string_view, 11> kCommandFieldNames{"dx",   "dy", "b", "down", "v", "k",
                                                              "mods", "s",  "a", "id",   "u"};

// The JSON text's own limit: the outermost value is the first level.
constexpr int kMaxDepth = 127;

// One value as the readers need it: scalars, and arrays whose elements are all strings. Anything
// else only needs to be told apart.
struct Value {
  enum class Kind { Null, Bool, NegativeInteger, Integer, Float, String, StringArray, Other };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<std::string> strings;
};

struct Member {
  std::string name;  // empty in the array form, where position counts
  Value value;
};

// What the reader gathered from one JSON text: the tag (when the type has one) and the fields.
struct Reading {
  std::size_t tag = 0;
  bool array_form = false;
  std::vector<Member> members;
  std::size_t extra_elements = 0;  // array-form elements that no variant could take
};

// The parser's error for a number beyond the range of a double ("1e400", 400 digits).
constexpr int kNumberOverflow = 406;

// SAX handler that keeps the top-level members that may be fields, checks the tag the moment it
// is read, and enforces the nesting budget. nlohmann's own DOM reader keeps the last of two equal
// names and tolerates a byte-order mark, neither of which the phone link may accept.
class StrictReader {
 public:
  StrictReader(std::span<const std::string_view> tags, std::span<const std::string_view> fields,
               std::size_t max_fields)
      : tags_(tags), fields_(fields), max_fields_(max_fields) {}

  Reading& reading() { return reading_; }
  bool tag_seen() const { return tag_seen_; }
  const std::string& error() const { return error_; }

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::NegativeInteger;
    v.number = static_cast<double>(n);
    return scalar(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = n;
    v.number = static_cast<double>(n);
    return scalar(std::move(v));
  }
  bool number_float(json::number_float_t n, const json::string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.number = n;
    return scalar(std::move(v));
  }
  bool string(json::string_t& s) {
    if (depth_ == 1 && expecting_tag()) {
      return take_tag(s);
    }
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON text"); }

  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) {
      return true;
    }
    if (has_tag() && name == "t") {
      if (tag_seen_ || awaiting_tag_) {
        return fail("second \"t\"");
      }
      awaiting_tag_ = true;
      return true;
    }
    keep_member_ = std::find(fields_.begin(), fields_.end(), name) != fields_.end();
    if (keep_member_) {
      member_name_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    if (error.id == kNumberOverflow) {
      number_overflow_ = true;
    }
    if (error_.empty()) {
      error_ = error.what();
    }
    return false;
  }

  // The text holds a number beyond the range of a double, which the parser refuses.
  bool number_overflow() const { return number_overflow_; }

 private:
  bool has_tag() const { return !tags_.empty(); }

  // The value at hand is the tag: the member after "t", or the first element of the array form.
  bool expecting_tag() const {
    return has_tag() && (reading_.array_form ? elements_ == 0 : awaiting_tag_);
  }

  bool take_tag(const std::string& text) {
    const auto found = std::find(tags_.begin(), tags_.end(), text);
    if (found == tags_.end()) {
      return fail("unknown tag");
    }
    reading_.tag = static_cast<std::size_t>(found - tags_.begin());
    tag_seen_ = true;
    awaiting_tag_ = false;
    ++elements_;
    return true;
  }

  bool fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
    }
    return false;
  }

  // A value directly inside the top-level container: a member or an array-form element. Returns
  // where to store it, or nothing when it is not kept.
  Value* begin_top_value() {
    if (reading_.array_form) {
      ++elements_;
      if (reading_.members.size() >= max_fields_) {
        ++reading_.extra_elements;
        return nullptr;
      }
      return &reading_.members.emplace_back().value;
    }
    if (!keep_member_) {
      return nullptr;
    }
    keep_member_ = false;
    Member& member = reading_.members.emplace_back();
    member.name = std::move(member_name_);
    return &member.value;
  }

  bool scalar(Value v) {
    if (depth_ == 0) {
      return fail("the message is not an object");
    }
    if (depth_ == 1) {
      if (expecting_tag()) {
        return fail("the tag is not a string");
      }
      if (Value* slot = begin_top_value()) {
        *slot = std::move(v);
      }
      return true;
    }
    if (depth_ == 2 && collecting_ != nullptr) {
      if (v.kind == Value::Kind::String) {
        collecting_->strings.push_back(std::move(v.text));
      } else {
        collecting_->kind = Value::Kind::Other;
        collecting_ = nullptr;
      }
    }
    return true;
  }

  bool open(bool array) {
    if (depth_ >= kMaxDepth) {
      return fail("nested too deep");
    }
    if (depth_ == 0) {
      reading_.array_form = array;
    } else if (depth_ == 1) {
      if (expecting_tag()) {
        return fail("the tag is not a string");
      }
      if (Value* slot = begin_top_value()) {
        slot->kind = array ? Value::Kind::StringArray : Value::Kind::Other;
        collecting_ = array ? slot : nullptr;
      }
    } else if (depth_ == 2 && collecting_ != nullptr) {
      collecting_->kind = Value::Kind::Other;
      collecting_ = nullptr;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) {
      collecting_ = nullptr;
    }
    return true;
  }

  std::span<const std::string_view> tags_;
  std::span<const std::string_view> fields_;
  std::size_t max_fields_;
  Reading reading_;
  int depth_ = 0;
  bool tag_seen_ = false;
  bool awaiting_tag_ = false;
  bool keep_member_ = false;
  std::string member_name_;
  std::size_t elements_ = 0;
  Value* collecting_ = nullptr;  // the member array whose string elements are being gathered
  std::string error_;
  bool number_overflow_ = false;
};

// The largest finite double as JSON, which stands in for a number beyond the range.
constexpr std::string_view kLargestNumber = "1.7976931348623157e308";

// Whether the token is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
  const auto digits = [&](std::size_t from) {
    std::size_t end = from;
    while (end < token.size() && token[end] >= '0' && token[end] <= '9') {
      ++end;
    }
    return end;
  };
  std::size_t i = token.starts_with('-') ? 1 : 0;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else {
    const std::size_t end = digits(i);
    if (end == i) {
      return false;
    }
    i = end;
  }
  if (i < token.size() && token[i] == '.') {
    const std::size_t end = digits(i + 1);
    if (end == i + 1) {
      return false;
    }
    i = end;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
      ++i;
    }
    const std::size_t end = digits(i);
    if (end == i) {
      return false;
    }
    i = end;
  }
  return i == token.size();
}

// Whether a JSON number is too large in magnitude for a double. The reading does not depend on
// the locale. Out of range is also what a number too close to zero gives; that one reads as 0
// and is told apart by its decimal exponent.
bool overflows_double(std::string_view token) {
  if (!is_json_number(token)) {
    return false;
  }
  const std::string_view unsigned_part = token.starts_with('-') ? token.substr(1) : token;
  double value = 0;
  const auto [ptr, error] =
      std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
  if (ptr != unsigned_part.data() + unsigned_part.size() ||
      error != std::errc::result_out_of_range) {
    return false;
  }
  // The decimal exponent of the first significant digit, saturated.
  const std::size_t e = unsigned_part.find_first_of("eE");
  const std::string_view mantissa = unsigned_part.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = unsigned_part.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) {
      digits.remove_prefix(1);
    }
    for (const char d : digits) {
      exponent = std::min<long long>(exponent * 10 + (d - '0'), 1'000'000'000);
    }
    exponent = negative ? -exponent : exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    exponent += static_cast<long long>(whole.size() - first);
  } else if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    exponent -= static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
  }
  return exponent > 0;
}

// The text with each number beyond the range of a double replaced by the largest finite one of
// its sign, so that such a number reads like any other huge one: a member that is not read is
// ignored whatever its value, and a delta clamps as deltas do. Strings are passed over whole;
// anything malformed is left for the parser to refuse.
std::string clamp_overflowing_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') {
        end += text[end] == '\\' ? 2 : 1;
      }
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
      const std::string_view token = text.substr(i, end - i);
      if (overflows_double(token)) {
        if (token.front() == '-') {
          out += '-';
        }
        out += kLargestNumber;
      } else {
        out += token;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Reads one JSON text. `tags` empty: an untagged record. `max_fields`: the most fields any variant
// has, which bounds what the array form keeps.
Result<Reading> read_json(std::string_view text, std::span<const std::string_view> tags,
                          std::span<const std::string_view> fields, std::size_t max_fields) {
  // The parser skips a byte-order mark and takes a NUL byte for the end of the input; neither may
  // stand in a JSON text of the phone link (a NUL cannot appear in a valid one anywhere).
  if (starts_with_byte_order_mark(text)) {
    return make_error("byte-order mark before the JSON text");
  }
  if (text.find('\0') != std::string_view::npos) {
    return make_error("NUL byte in the JSON text");
  }
  StrictReader reader(tags, fields, max_fields);
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok && reader.number_overflow()) {
    // Rare: read again with such numbers in range rather than refusing the whole message.
    const std::string clamped = clamp_overflowing_numbers(text);
    reader = StrictReader(tags, fields, max_fields);
    ok = json::sax_parse(clamped.begin(), clamped.end(), &reader, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
    // The members keep their own copies of what they read, so `clamped` may go.
  }
  if (!ok) {
    return make_error(reader.error().empty() ? "malformed JSON text" : reader.error());
  }
  if (!tags.empty() && !reader.tag_seen()) {
    return make_error("no \"t\"");
  }
  return std::move(reader.reading());
}

// The fields of one variant, matched by name (object) or position (array), each at most once.
class Fields {
 public:
  static Result<Fields> match(Reading& reading, FieldNames names) {
    Fields fields;
    fields.names_ = names;
    if (reading.array_form) {
      if (reading.members.size() > names.size() || reading.extra_elements > 0) {
        return make_error("too many elements");
      }
      for (std::size_t i = 0; i < reading.members.size(); ++i) {
        fields.slots_[i] = &reading.members[i].value;
      }
      return fields;
    }
    for (Member& member : reading.members) {
      const auto found = std::find(names.begin(), names.end(), member.name);
      if (found == names.end()) {
        continue;
      }
      Value*& slot = fields.slots_[static_cast<std::size_t>(found - names.begin())];
      if (slot != nullptr) {
        return make_error("field \"" + member.name + "\" appears twice");
      }
      slot = &member.value;
    }
    return fields;
  }

  bool present(std::size_t i) const { return slots_[i] != nullptr; }

  bool text(std::size_t i, std::string& out) {
    Value* v = slots_[i];
    if (v == nullptr || v->kind != Value::Kind::String) {
      return refuse(i, "a string");
    }
    out = std::move(v->text);
    return true;
  }

  bool boolean(std::size_t i, bool& out) {
    Value* v = slots_[i];
    if (v == nullptr || v->kind != Value::Kind::Bool) {
      return refuse(i, "true or false");
    }
    out = v->boolean;
    return true;
  }

  bool number(std::size_t i, double& out) {
    Value* v = slots_[i];
    if (v == nullptr ||
        (v->kind != Value::Kind::Integer && v->kind != Value::Kind::NegativeInteger &&
         v->kind != Value::Kind::Float)) {
      return refuse(i, "a number");
    }
    out = v->number;
    return true;
  }

  // Integers only as written without sign, fraction or exponent.
  template <class Int>
  bool unsigned_integer(std::size_t i, Int& out) {
    Value* v = slots_[i];
    if (v == nullptr || v->kind != Value::Kind::Integer ||
        v->integer > std::numeric_limits<Int>::max()) {
      return refuse(i, "an integer in range");
    }
    out = static_cast<Int>(v->integer);
    return true;
  }

  bool strings(std::size_t i, std::vector<std::string>& out) {
    Value* v = slots_[i];
    if (v == nullptr || v->kind != Value::Kind::StringArray) {
      return refuse(i, "an array of strings");
    }
    out = std::move(v->strings);
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool refuse(std::size_t i, std::string_view wanted) {
    error_ = "field \"" + std::string(names_[i]) +
             (slots_[i] == nullptr ? "\" is missing" : "\" must be " + std::string(wanted));
    return false;
  }

  FieldNames names_;
  std::array<Value*, 3> slots_{};
  std::string error_;
};

template <class T>
Result<T> finish(bool ok, Fields& fields, T value) {
  if (!ok) {
    return make_error(fields.error());
  }
  return value;
}

Result<Plain> build_plain(PlainTag tag, Fields& f) {
  switch (tag) {
    case PlainTag::Pake1: {
      Plain::Pake1 m{};
      const bool ok = f.text(0, m.T);
      return finish(ok, f, Plain{std::move(m)});
    }
    case PlainTag::Pake3: {
      Plain::Pake3 m{};
      const bool ok = f.text(0, m.mac) && f.text(1, m.box);
      return finish(ok, f, Plain{std::move(m)});
    }
    case PlainTag::Hello: {
      Plain::Hello m{};
      const bool ok =
          f.text(0, m.id) && f.text(1, m.e) && (!f.present(2) || f.unsigned_integer(2, m.v));
      return finish(ok, f, Plain{std::move(m)});
    }
    case PlainTag::X: {
      Plain::X m{};
      const bool ok = f.text(0, m.c);
      return finish(ok, f, Plain{std::move(m)});
    }
  }
  panic("unknown plain tag");
}

FieldNames plain_fields(PlainTag tag) {
  switch (tag) {
    case PlainTag::Pake1:
      return kPake1Fields;
    case PlainTag::Pake3:
      return kPake3Fields;
    case PlainTag::Hello:
      return kHelloFields;
    case PlainTag::X:
      return kXFields;
  }
  panic("unknown plain tag");
}

FieldNames command_fields(CommandTag tag) {
  switch (tag) {
    case CommandTag::Move:
    case CommandTag::Scroll:
      return kDeltaFields;
    case CommandTag::Click:
      return kButtonNameFields;
    case CommandTag::Button:
      return kButtonFields;
    case CommandTag::Volume:
      return kVolumeFields;
    case CommandTag::Key:
      return kKeyFields;
    case CommandTag::Text:
      return kTextFields;
    case CommandTag::Action:
      return kActionFields;
    case CommandTag::Ping:
    case CommandTag::Forget:
    case CommandTag::Apps:
      return {};
    case CommandTag::Open:
    case CommandTag::Icon:
      return kIdFields;
    case CommandTag::Url:
      return kUrlFields;
  }
  panic("unknown command tag");
}

Result<Command> build_command(CommandTag tag, Fields& f) {
  switch (tag) {
    case CommandTag::Move: {
      Command::Move m{};
      const bool ok = f.number(0, m.dx) && f.number(1, m.dy);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Scroll: {
      Command::Scroll m{};
      const bool ok = f.number(0, m.dx) && f.number(1, m.dy);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Click: {
      Command::Click m{};
      const bool ok = f.text(0, m.b);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Button: {
      Command::Button m{};
      const bool ok = f.text(0, m.b) && f.boolean(1, m.down);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Volume: {
      Command::Volume m{};
      const bool ok = f.unsigned_integer(0, m.v);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Key: {
      Command::Key m{};
      const bool ok = f.text(0, m.k) && (!f.present(1) || f.strings(1, m.mods));
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Text: {
      Command::Text m{};
      const bool ok = f.text(0, m.s);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Action: {
      Command::Action m{};
      const bool ok = f.text(0, m.a);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Ping:
      return Command{Command::Ping{}};
    case CommandTag::Forget:
      return Command{Command::Forget{}};
    case CommandTag::Apps:
      return Command{Command::Apps{}};
    case CommandTag::Open: {
      Command::Open m{};
      const bool ok = f.text(0, m.id);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Url: {
      Command::Url m{};
      const bool ok = f.text(0, m.u);
      return finish(ok, f, Command{std::move(m)});
    }
    case CommandTag::Icon: {
      Command::Icon m{};
      const bool ok = f.text(0, m.id);
      return finish(ok, f, Command{std::move(m)});
    }
  }
  panic("unknown command tag");
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Texts sent to the phone ---------------------------------------------------------------

constexpr std::string_view kOs = "macos";

constexpr std::string_view kBadCodeMsg = "That code doesn't match. Check the code in the helper.";
constexpr std::string_view kDeniedMsg = "The computer didn't allow this phone.";
constexpr std::string_view kUnpairedHelloMsg =
    "This phone isn't paired with this computer anymore. Pair it again.";
constexpr std::string_view kUnpairedRemovedMsg = "This phone was removed from the computer.";
constexpr std::string_view kUpdateAppMsg =
    "This version of Tavrinel is too old for this computer. Update the app.";
constexpr std::string_view kDisabledMsg = "Remote control is turned off on this computer.";

json tagged(std::string_view tag) {
  json message = json::object();
  message["t"] = tag;
  return message;
}

}  // namespace

Result<PlainTag> plain_tag(std::string_view tag) {
  const auto found = std::find(kPlainTags.begin(), kPlainTags.end(), tag);
  if (found == kPlainTags.end()) {
    return make_error("unknown tag");
  }
  return static_cast<PlainTag>(found - kPlainTags.begin());
}

Result<CommandTag> command_tag(std::string_view tag) {
  const auto found = std::find(kCommandTags.begin(), kCommandTags.end(), tag);
  if (found == kCommandTags.end()) {
    return make_error("unknown tag");
  }
  return static_cast<CommandTag>(found - kCommandTags.begin());
}

// The envelope that carries every command, read without the general reader when it has exactly
// the form phones write, in either member order: its value is base64 text, which JSON stores
// without escapes. Anything else (other spacing, escapes, other members) is left to the reader,
// which gives the same result for these texts, only slower.
std::optional<Plain> read_plain_envelope(std::string_view text) {
  constexpr std::string_view kBoxFirst = R"({"c":")";
  constexpr std::string_view kBoxFirstEnd = R"(","t":"x"})";
  constexpr std::string_view kTagFirst = R"({"t":"x","c":")";
  constexpr std::string_view kTagFirstEnd = R"("})";
  std::string_view box;
  if (text.size() >= kBoxFirst.size() + kBoxFirstEnd.size() && text.starts_with(kBoxFirst) &&
      text.ends_with(kBoxFirstEnd)) {
    box = text.substr(kBoxFirst.size(), text.size() - kBoxFirst.size() - kBoxFirstEnd.size());
  } else if (text.size() >= kTagFirst.size() + kTagFirstEnd.size() && text.starts_with(kTagFirst) &&
             text.ends_with(kTagFirstEnd)) {
    box = text.substr(kTagFirst.size(), text.size() - kTagFirst.size() - kTagFirstEnd.size());
  } else {
    return std::nullopt;
  }
  const auto is_base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  if (!std::all_of(box.begin(), box.end(), is_base64)) {
    return std::nullopt;
  }
  return Plain{Plain::X{std::string(box)}};
}

Result<Plain> parse_plain(std::string_view text) {
  if (std::optional<Plain> envelope = read_plain_envelope(text)) {
    return std::move(*envelope);
  }
  Result<Reading> reading = read_json(text, kPlainTags, kPlainFieldNames, kHelloFields.size());
  if (!reading) {
    return reading.error();
  }
  const auto tag = static_cast<PlainTag>(reading->tag);
  Result<Fields> fields = Fields::match(*reading, plain_fields(tag));
  if (!fields) {
    return fields.error();
  }
  return build_plain(tag, *fields);
}

// Takes `prefix` off the front of `rest` when it is there.
bool take_prefix(std::string_view& rest, std::string_view prefix) {
  if (!rest.starts_with(prefix)) {
    return false;
  }
  rest.remove_prefix(prefix.size());
  return true;
}

// A whole number of at most nine digits without a leading zero, optionally negative (but not
// "-0"), taken off the front of `rest`: one that a double holds exactly.
std::optional<double> take_small_integer(std::string_view& rest) {
  const bool negative = take_prefix(rest, "-");
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 9 || (rest[0] == '0' && (digits > 1 || negative))) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    value = value * 10 + (rest[i] - '0');
  }
  rest.remove_prefix(digits);
  return static_cast<double>(negative ? -value : value);
}

// The pointer's stream of moves and scrolls, read without the general reader when a command has
// exactly the form phones write: the tag and two small whole deltas, in any order, no spaces, no
// other members. Anything else is left to the general reader, which reads these texts the same.
std::optional<Command> read_delta_command(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return std::nullopt;
  }
  std::string_view rest = text.substr(1, text.size() - 2);
  std::optional<bool> move;
  std::optional<double> dx;
  std::optional<double> dy;
  for (int member = 0; member < 3; ++member) {
    if (member > 0 && !take_prefix(rest, ",")) {
      return std::nullopt;
    }
    if (!move && take_prefix(rest, R"("t":)")) {
      if (take_prefix(rest, R"("move")")) {
        move = true;
      } else if (take_prefix(rest, R"("scroll")")) {
        move = false;
      } else {
        return std::nullopt;
      }
    } else if (!dx && take_prefix(rest, R"("dx":)")) {
      dx = take_small_integer(rest);
    } else if (!dy && take_prefix(rest, R"("dy":)")) {
      dy = take_small_integer(rest);
    } else {
      return std::nullopt;
    }
  }
  if (!rest.empty() || !move || !dx || !dy) {
    return std::nullopt;
  }
  if (*move) {
    return Command{Command::Move{*dx, *dy}};
  }
  return Command{Command::Scroll{*dx, *dy}};
}

// The commands without fields, read without the general reader when the text is exactly the
// object phones write for them, such as {"t":"ping"}. Anything else is left to the general
// reader, which reads these texts the same.
std::optional<Command> read_bare_command(std::string_view text) {
  constexpr std::string_view kOpen = R"({"t":")";
  constexpr std::string_view kClose = R"("})";
  if (text.size() < kOpen.size() + kClose.size() || !text.starts_with(kOpen) ||
      !text.ends_with(kClose)) {
    return std::nullopt;
  }
  const Result<CommandTag> tag =
      command_tag(text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
  if (!tag || !command_fields(*tag).empty()) {
    return std::nullopt;
  }
  Fields none;
  Result<Command> command = build_command(*tag, none);
  if (!command) {
    return std::nullopt;
  }
  return std::move(*command);
}

Result<Command> parse_command(std::span<const std::uint8_t> plaintext) {
  if (std::optional<Command> delta = read_delta_command(as_text(plaintext))) {
    return std::move(*delta);
  }
  if (std::optional<Command> bare = read_bare_command(as_text(plaintext))) {
    return std::move(*bare);
  }
  Result<Reading> reading =
      read_json(as_text(plaintext), kCommandTags, kCommandFieldNames, kButtonFields.size());
  if (!reading) {
    return reading.error();
  }
  const auto tag = static_cast<CommandTag>(reading->tag);
  Result<Fields> fields = Fields::match(*reading, command_fields(tag));
  if (!fields) {
    return fields.error();
  }
  return build_command(tag, *fields);
}

std::optional<PhoneHello> read_phone_hello(const std::optional<Bytes>& plaintext) {
  if (!plaintext) {
    return std::nullopt;
  }
  Result<Reading> reading =
      read_json(as_text(*plaintext), {}, kPhoneHelloFields, kPhoneHelloFields.size());
  if (!reading) {
    return std::nullopt;
  }
  Result<Fields> fields = Fields::match(*reading, kPhoneHelloFields);
  if (!fields) {
    return std::nullopt;
  }
  PhoneHello hello;
  if (!fields->text(0, hello.name) || !fields->text(1, hello.pk)) {
    return std::nullopt;
  }
  return hello;
}

std::optional<PhoneHello> check_phone_key(std::optional<PhoneHello> hello) {
  if (!hello) {
    return std::nullopt;
  }
  const std::optional<Key32> key = decode_key32(hello->pk);
  if (!key || is_low_order_key(*key)) {
    return std::nullopt;
  }
  return hello;
}

PhoneErrorText phone_error_text(PhoneError error) {
  switch (error) {
    case PhoneError::BadCode:
      return {"bad_code", kBadCodeMsg};
    case PhoneError::Denied:
      return {"denied", kDeniedMsg};
    case PhoneError::UnpairedHello:
      return {"unpaired", kUnpairedHelloMsg};
    case PhoneError::UnpairedRemoved:
      return {"unpaired", kUnpairedRemovedMsg};
    case PhoneError::UpdateApp:
      return {"update_app", kUpdateAppMsg};
    case PhoneError::Disabled:
      return {"disabled", kDisabledMsg};
  }
  panic("unknown phone error");
}

std::string_view open_reason_word(OpenReason reason) {
  switch (reason) {
    case OpenReason::Disabled:
      return "disabled";
    case OpenReason::Busy:
      return "busy";
    case OpenReason::Unknown:
      return "unknown";
    case OpenReason::BadUrl:
      return "bad_url";
    case OpenReason::Failed:
      return "failed";
  }
  panic("unknown open reason");
}

std::string write_message(const json& message) {
  // Compact; the replace handler writes U+FFFD for each invalid UTF-8 sequence instead of
  // throwing, and escapes only the quote, the reverse solidus and control characters.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace outgoing {

json pake2(std::span<const std::uint8_t> S, std::span<const std::uint8_t> mac) {
  json message = tagged("pake2");
  message["S"] = base64_encode(S);
  message["mac"] = base64_encode(mac);
  return message;
}

json waiting() {
  return tagged("waiting");
}

json paired(std::span<const std::uint8_t> box) {
  json message = tagged("paired");
  message["box"] = base64_encode(box);
  return message;
}

json hello_ack(std::span<const std::uint8_t> e) {
  json message = tagged("hello_ack");
  message["e"] = base64_encode(e);
  return message;
}

json error(PhoneError which) {
  const PhoneErrorText text = phone_error_text(which);
  json message = tagged("error");
  message["code"] = text.code;
  message["msg"] = text.msg;
  return message;
}

std::string envelope_x(std::span<const std::uint8_t> box) {
  // What write_message gives for {"c":…,"t":"x"}, written directly: base64 text needs no escapes.
  constexpr std::string_view kHead = R"({"c":")";
  constexpr std::string_view kTail = R"(","t":"x"})";
  const std::string content = base64_encode(box);
  std::string text;
  text.reserve(kHead.size() + content.size() + kTail.size());
  text.append(kHead).append(content).append(kTail);
  return text;
}

json pairing_result(std::string_view id, std::string_view name, std::span<const std::uint8_t> pk) {
  json result = json::object();
  result["id"] = id;
  result["name"] = name;
  result["os"] = kOs;
  result["pk"] = base64_encode(pk);
  return result;
}

json welcome(std::string_view name, std::string_view version) {
  json message = tagged("welcome");
  message["name"] = name;
  message["os"] = kOs;
  message["proto"] = kProtocolVersion;
  message["version"] = version;
  return message;
}

std::string_view pong() {
  return R"({"t":"pong"})";
}

json now(const std::optional<std::string>& title, const std::optional<std::string>& artist,
         const std::optional<std::string>& app, std::optional<bool> playing,
         std::optional<std::uint8_t> volume, std::optional<bool> muted) {
  const auto or_null = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  json message = tagged("now");
  message["title"] = or_null(title);
  message["artist"] = or_null(artist);
  message["app"] = or_null(app);
  message["playing"] = or_null(playing);
  message["volume"] = or_null(volume);
  message["muted"] = or_null(muted);
  return message;
}

json apps(std::span<const AppItem> list, bool enabled) {
  json entries = json::array();
  if (enabled) {
    for (const AppItem& item : list) {
      json entry = json::object();
      entry["id"] = item.id;
      entry["n"] = item.name;
      entries.push_back(std::move(entry));
    }
  }
  json message = tagged("apps");
  message["enabled"] = enabled;
  message["list"] = std::move(entries);
  return message;
}

json icon(std::string_view id, const std::optional<std::string>& png) {
  json message = tagged("icon");
  message["id"] = id;
  message["png"] = png ? json(*png) : json(nullptr);
  return message;
}

json opened(std::optional<OpenReason> why) {
  json message = tagged("opened");
  message["ok"] = !why.has_value();
  message["why"] = why ? json(open_reason_word(*why)) : json(nullptr);
  return message;
}

json removed() {
  return tagged("removed");
}

}  // namespace outgoing

}  // namespace tavrinel
