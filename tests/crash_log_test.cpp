/*
 * Raises panics and writes crash.log by hand to check both halves of the crash log: the hook that
 * appends an entry when a panic happens, and the check at the next start that looks for
 * "vesselink" in the last entry and moves the log to crash.prev.log. The two halves meet only in
 * the text of the file, so the tests compare that text exactly or parse it with the helpers below.
 * The order matters: once the check has run, crash.log is gone from its path and has to be written
 * again before another check.
 */
#include "src/crash_log.h"

#include "tests/pairing_test_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace vesselink {

// Stands in for the Bluetooth LE package: its function names carry the package's name.
[[gnu::noinline]] void lose_the_link() {
  // The message does not hold the package's name, so the entry can show it through this function's
  // frame; noinline keeps that frame in the backtrace.
  tavrinel::panic("lost the link");
}

// A panic whose message looks like the start of an entry: an exception text in brackets, a line
// of its own that starts with "[", and a whole entry header that a reply could carry.
[[gnu::noinline]] void misread_a_reply() {
  // In the entry, the frame of this function comes after all three message lines, so the package's
  // name also stands behind the text that looks like a header.
  tavrinel::panic(
      "[json.exception.parse_error.101] parse error\n[1] v0 of the reply\n"
      "[100] v0.1.0 panicked at src/server.cpp:3:4:");
}

}  // namespace vesselink

namespace tavrinel {
namespace {

using testing::read_text;
using testing::TestDir;
using testing::write_text;

// Whole seconds, as in an entry's header, so a time taken before and one taken after a panic can
// bound it inclusively.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// getline drops the final newline without adding a line for it: "a\n\n" gives "a" and "". An entry
// therefore ends in exactly one empty line, which check_entry counts on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Empty text is not a number, so a field missing between two colons fails the check.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "   0: name": the frame number right-aligned in four columns; returns the number or -1.
int frame_number(std::string_view line) {
  // For "   0: f" the colon is at 4 and the label is "   0". The "::" in a function name does not
  // match, as no space follows it.
  const std::size_t colon = line.find(": ");
  // A colon before column 4 means the padding is missing; a line that ends right after ": " has no
  // name.
  if (colon == std::string_view::npos || colon < 4 || line.size() == colon + 2) {
    return -1;
  }
  const std::string_view label = line.substr(0, colon);
  const std::size_t first_digit = label.find_first_not_of(' ');
  // A number of five or more digits outgrows the four columns, so it must start the line with no
  // padding.
  if (first_digit == std::string_view::npos || (colon > 4 && first_digit != 0) ||
      !all_digits(label.substr(first_digit))) {
    return -1;
  }
  return std::stoi(std::string(label.substr(first_digit)));
}

// "             at file:line"
bool is_place_line(std::string_view line) {
  const std::string_view lead = "             at ";
  if (!line.starts_with(lead)) {
    return false;
  }
  // Searched from the right because the path may hold colons itself; the colon must also lie past
  // the lead, or the file name would be empty.
  const std::size_t colon = line.rfind(':');
  return colon != std::string_view::npos && colon > lead.size() &&
         all_digits(line.substr(colon + 1));
}

// Checks one entry line by line; returns the text of its backtrace.
std::string check_entry(const std::string& entry, std::uint64_t from, std::uint64_t to,
                        const std::optional<std::string>& message) {
  // gtest's ASSERT macros need a function that returns void, so the EXPECT checks here record a
  // failure and parsing goes on.
  EXPECT_TRUE(entry.ends_with("\n\n")) << entry;
  const auto lines = lines_of(entry);
  const std::string& head = lines.at(0);
  // For "[17] v0.1.0 panicked at x.cpp:5:3" close is 3, and the two characters from index 1 give
  // "17".
  const std::size_t close = head.find("] v0.1.0 panicked at ");
  EXPECT_TRUE(head.starts_with("[") && close != std::string::npos) << head;
  const std::string seconds = head.substr(1, close - 1);
  EXPECT_TRUE(all_digits(seconds)) << head;
  EXPECT_GE(std::stoull(seconds), from);
  EXPECT_LE(std::stoull(seconds), to);
  // The place: file, line and column, and ":" when a message follows.
  std::string place = head.substr(close + std::string_view("] v0.1.0 panicked at ").size());
  // Without a message the place must end in the column itself: a leftover ":" would leave empty
  // text after the last colon and fail the digit check.
  if (message) {
    EXPECT_TRUE(place.ends_with(":")) << head;
    place.pop_back();
  }
  // Line and column are split off from the right, so colons in the path do no harm: in
  // "a.cpp:51:3" the colons are at 8 and 5, which gives column "3" and line "51".
  const std::size_t column_colon = place.rfind(':');
  const std::size_t line_colon = place.rfind(':', column_colon - 1);
  EXPECT_TRUE(all_digits(place.substr(column_colon + 1))) << head;
  EXPECT_TRUE(all_digits(place.substr(line_colon + 1, column_colon - line_colon - 1))) << head;
  EXPECT_TRUE(place.substr(0, line_colon).ends_with("crash_log_test.cpp")) << head;

  std::size_t i = 1;
  // The expected message must be a single line; further lines of it would be taken for backtrace
  // lines and fail.
  if (message) {
    EXPECT_EQ(lines.at(i++), *message);
  }
  std::string backtrace;
  int expected_frame = 0;
  // Stops before the last line, the empty one that closes the entry and is checked on its own
  // below.
  for (; i + 1 < lines.size(); ++i) {
    const int number = frame_number(lines[i]);
    if (number >= 0) {
      // Frames must count up from 0 without a gap; place lines in between do not advance the
      // count.
      EXPECT_EQ(number, expected_frame++) << lines[i];
    } else {
      EXPECT_TRUE(is_place_line(lines[i])) << "not a backtrace line: " << lines[i];
    }
    backtrace += lines[i] + "\n";
  }
  EXPECT_GT(expected_frame, 0) << "no frames";
  EXPECT_EQ(lines.back(), "");
  return backtrace;
}

class CrashLogTest : public ::testing::Test {
 protected:
  // The hook outlives a test body, and some hooks capture locals of the test by reference, so it
  // is taken out before another test can panic.
  void TearDown() override { set_panic_hook(nullptr); }

  // No test hands the hook a folder, so these paths must match the ones the code under test works
  // out for itself.
  std::filesystem::path log() const { return dir_.path() / "state" / "Tavrinel Helper/crash.log"; }
  std::filesystem::path previous_log() const {
    return dir_.path() / "state" / "Tavrinel Helper/crash.prev.log";
  }

  TestDir dir_;
};

TEST_F(CrashLogTest, EntryFormat) {
  PanicInfo info;
  info.file = "vendor/vesselink/src/peripheral/corebluetooth/mod.cpp";
  info.line = 12;
  info.column = 7;
  info.message = "state: \"broken\"";
  // The backtrace brings its own final newline and the entry adds one more, which makes the blank
  // line at the end.
  EXPECT_EQ(format_crash_entry(1700000000, info, "   0: f\n             at a.cpp:1\n"),
            "[1700000000] v0.1.0 panicked at vendor/vesselink/src/peripheral/corebluetooth/"
            "mod.cpp:12:7:\nstate: \"broken\"\n   0: f\n             at a.cpp:1\n\n");
  // With no message the header loses its last ":" and the message line is left out; with an empty
  // backtrace only the two newlines follow.
  info.message.reset();
  EXPECT_EQ(
      format_crash_entry(0, info, ""),
      "[0] v0.1.0 panicked at vendor/vesselink/src/peripheral/corebluetooth/mod.cpp:12:7\n\n");
}

TEST_F(CrashLogTest, PanicsInThreadsAppendEntriesAndThePreviousHookStillRuns) {
  // Filled from other threads without a lock: each thread is joined before the next one starts and
  // before the vector is read.
  std::vector<PanicInfo> seen_by_previous;
  set_panic_hook(crash_log_hook([&](const PanicInfo& info) { seen_by_previous.push_back(info); }));

  const std::uint64_t from = now_seconds();
  std::thread worker([] {
    try {
      vesselink::lose_the_link();
    } catch (const Panic&) {
    }
  });
  worker.join();
  // An escaped exception that carries no text makes an entry without a message.
  std::thread other([] { report_escaped_exception(std::make_exception_ptr(42)); });
  other.join();
  const std::uint64_t to = now_seconds();

  ASSERT_EQ(seen_by_previous.size(), 2u);
  EXPECT_EQ(seen_by_previous[0].message, "lost the link");

  const std::string text = read_text(log());
  // Within the first entry no line after the header starts with "[", so the first "\n[" is the
  // border. Cutting at second + 1 leaves the first entry its closing blank line.
  const std::size_t second = text.find("\n[");
  ASSERT_NE(second, std::string::npos) << text;
  const std::string backtrace =
      check_entry(text.substr(0, second + 1), from, to, std::string("lost the link"));
  EXPECT_NE(backtrace.find("vesselink::lose_the_link()"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("crash_log_test.cpp:"), std::string::npos) << backtrace;
  // check_entry wants this test file as the place here too, so report_escaped_exception has to
  // record its caller's place.
  check_entry(text.substr(second + 1), from, to, std::nullopt);
}

TEST_F(CrashLogTest, ThePanicInTheBluetoothPackageSwitchesBluetoothOffAtTheNextStart) {
  set_panic_hook(crash_log_hook(nullptr));
  std::thread worker([] {
    try {
      vesselink::lose_the_link();
    } catch (const Panic&) {
    }
  });
  worker.join();
  // Read before the check, which moves the file away.
  const std::string logged = read_text(log());

  EXPECT_TRUE(check_previous_crash().in_ble_package);
  EXPECT_FALSE(std::filesystem::exists(log()));
  EXPECT_EQ(read_text(previous_log()), logged);
}

// ble_on_after is the opposite of the in_ble_package that the check returns.
struct PreviousLog {
  const char* what;
  std::optional<std::string> content;  // nullopt: no crash.log
  bool ble_on_after;
};

TEST_F(CrashLogTest, CheckAtStart) {
  const std::string plain = "[1] v0.1.0 panicked at src/session.cpp:1:2:\nboom\n   0: main\n\n";
  const std::string in_package =
      "[2] v0.1.0 panicked at vendor/vesselink/src/uuid.cpp:3:4:\nbad uuid\n   0: f\n\n";
  // A line opens an entry only with digits in the brackets and " panicked at "; other lines belong
  // to the entry above. So "[] v0.1.0 panicked at vendor/vesselink/a.cpp:1:1" counts as text of
  // entry [1], and the name in it still switches Bluetooth off.
  const std::vector<PreviousLog> cases = {
      {"no log", std::nullopt, true},
      {"empty log", "", true},
      {"single entry elsewhere", plain, true},
      {"single entry in the package's sources", in_package, false},
      {"an earlier entry names the package, the last does not", in_package + plain, true},
      {"the name only in the last entry's message",
       plain + "[3] v0.1.0 panicked at src/ble.cpp:1:1:\nvesselink gave up\n   0: g\n\n", false},
      {"the name only in a function name of the backtrace",
       plain + "[3] v0.1.0 panicked at src/ble.cpp:1:1\n   0: vesselink::run\n\n", false},
      {"the name in another case does not count",
       "[3] v0.1.0 panicked at src/ble.cpp:1:1:\nVesselink\n   0: g\n\n", true},
      {"the last message starts with \"[\"",
       plain +
           "[3] v0.1.0 panicked at vendor/vesselink/a.cpp:1:1:\n[json.exception.type_error.302] "
           "bad\n   0: f\n\n",
       false},
      {"the last message holds lines that start with \"[\"",
       plain +
           "[3] v0.1.0 panicked at vendor/vesselink/a.cpp:1:1:\nfirst\n[12] v2\n[x] v\n   0: f\n\n",
       false},
      {"a message line that looks like a header but for \" panicked at \"",
       in_package + "[3] v0.1.0 panicked at src/ble.cpp:1:1:\n[4] v0.1.0 paniced at x\n   0: "
                    "vesselink::f\n\n",
       false},
      {"a header without digits is no header",
       plain + "[] v0.1.0 panicked at vendor/vesselink/a.cpp:1:1\n\n", false},
      {"not valid UTF-8: read all the same and moved",
       "[4] v0.1.0 panicked at \xFF\xFE.cpp:1:1:\n\xC3(\n   0: vesselink::x\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The older text shows which way it went: a log that exists, even an empty one, replaces it,
    // and with no log it stays.
    write_text(previous_log(), "older");
    std::filesystem::remove(log());
    if (c.content) {
      write_text(log(), *c.content);
    }
    EXPECT_EQ(check_previous_crash().in_ble_package, !c.ble_on_after);
    EXPECT_FALSE(std::filesystem::exists(log()));
    EXPECT_EQ(read_text(previous_log()), c.content.value_or("older"));
  }
}

TEST_F(CrashLogTest, APanicMessageInBracketsStaysInItsEntry) {
  set_panic_hook(crash_log_hook(nullptr));
  std::thread worker([] {
    try {
      vesselink::misread_a_reply();
    } catch (const Panic&) {
    }
  });
  worker.join();
  EXPECT_TRUE(check_previous_crash().in_ble_package);
}

TEST_F(CrashLogTest, OnlyTheEndOfALongLogIsReadAndItsLastEntryFound) {
  std::string earlier;
  // The entries in front all name the package and the last does not, so judging by any but the
  // last would turn the result round.
  while (earlier.size() < 4 * 1024 * 1024) {
    earlier += "[1] v0.1.0 panicked at vendor/vesselink/src/uuid.cpp:3:4:\nbad uuid\n   0: f\n\n";
  }
  const std::string last = "[2] v0.1.0 panicked at src/session.cpp:1:2:\nboom\n   0: main\n\n";
  write_text(log(), earlier + last);
  EXPECT_FALSE(check_previous_crash().in_ble_package);
  EXPECT_EQ(read_text(previous_log()), earlier + last);
  // An earlier entry is 76 characters long, so 80 of them make one whole entry and the cut-off
  // start "[1] ". That rest is no header, so the whole entry before it is the last and names the
  // package.
  write_text(log(), earlier + last + earlier.substr(0, 80));
  EXPECT_TRUE(check_previous_crash().in_ble_package);
}

// A FIFO at the log's path is neither waited on nor written into, and the check leaves it.
TEST_F(CrashLogTest, AFifoAtThePathIsLeftAlone) {
  {
    // Opening a FIFO normally blocks until its other end is opened, which would hang the panic;
    // finish() returning true means that such a wait took place.
    testing::FifoAtPath fifo(log());
    PanicInfo info;
    info.file = "vendor/vesselink/a.cpp";
    write_crash_entry(info);
    ASSERT_FALSE(fifo.finish()) << "the panic waited on the FIFO";
  }
  {
    // Clears the path for the second FIFO; remove() does not mind if nothing is there.
    std::filesystem::remove(log());
    testing::FifoAtPath fifo(log());
    EXPECT_FALSE(check_previous_crash().in_ble_package);
    ASSERT_FALSE(fifo.finish()) << "the check waited on the FIFO";
    EXPECT_TRUE(std::filesystem::is_fifo(log()));
  }
}

// The log is appended only where it is itself: a link at its path is not followed.
TEST_F(CrashLogTest, ALinkAtThePathIsNotFollowed) {
  const auto target = dir_.path() / "elsewhere";
  write_text(target, "untouched");
  // create_symlink makes no parent folders, so they must exist first.
  std::filesystem::create_directories(log().parent_path());
  std::filesystem::create_symlink(target, log());
  PanicInfo info;
  info.file = "x.cpp";
  write_crash_entry(info);
  EXPECT_EQ(read_text(target), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(log()));
}

TEST_F(CrashLogTest, WithoutAHomeFolderThereIsNoLogAndNoCheck) {
  const platform::EnvLookup no_home = [](const char*) { return std::nullopt; };
  EXPECT_EQ(crash_log_path(no_home), std::nullopt);

  // This entry would count as a crash in the package and be moved if the check fell back to the
  // usual path, so both the result and the file left in place show that no_home was used.
  write_text(log(), "[1] v0.1.0 panicked at vendor/vesselink/a.cpp:1:1\n\n");
  EXPECT_FALSE(check_previous_crash(no_home).in_ble_package);
  EXPECT_TRUE(std::filesystem::exists(log()));

  PanicInfo info;
  info.file = "x.cpp";
  write_crash_entry(info, no_home);
  EXPECT_EQ(read_text(log()), "[1] v0.1.0 panicked at vendor/vesselink/a.cpp:1:1\n\n");
}

TEST_F(CrashLogTest, AnUnwritableLogFolderDoesNotStopThePanic) {
  // With a plain file in the folder's place, crash.log cannot be created below it, yet the
  // previous hook must run once and the panic must still reach the caller.
  write_text(dir_.path() / "state" / "Tavrinel Helper", "a file where the folder should be");
  int previous_runs = 0;
  set_panic_hook(crash_log_hook([&](const PanicInfo&) { ++previous_runs; }));
  EXPECT_THROW(panic("still a panic"), Panic);
  EXPECT_EQ(previous_runs, 1);
}

}  // namespace
}  // namespace tavrinel
