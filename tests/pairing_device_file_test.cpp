/*
 * Checks how the list of paired phones is kept on disk, from its exact JSON text up to real files.
 * The first tests pass strings through format_devices and parse_devices; the later ones give
 * load_devices, save_devices and the lower-level read and write calls a TestDir of their own.
 * load_devices takes the folder while save_devices takes the full path, so the two meet only when
 * the path ends in devices.v2.json. Tests that provoke an error capture standard error, either to
 * check the message or to keep it out of the test output.
 */
#include "src/atomic_file.h"
#include "src/device_file.h"
#include "tests/pairing_test_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

namespace tavrinel {
namespace {

using testing::read_text;
using testing::TestDir;
using testing::write_text;

const Device kPhone{"0123456789abcdef", "Ana's phone",
                    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 1700000000};

TEST(DeviceFileFormat, EmptyListIsThreeLinesWithoutFinalLineFeed) {
  EXPECT_EQ(format_devices({}), "{\n  \"devices\": []\n}");
}

TEST(DeviceFileFormat, TrickyNamesAreEscapedExactlyAndReadBackUnchanged) {
  // Control characters below 0x20 need an escape, the short form where JSON has one, while 0x7F
  // and multi-byte characters pass through raw. The largest 64-bit value would show a detour
  // through a double, which rounds 2^64-1 up to 2^64.
  const std::vector<Device> devices = {
      {"a", "say \"hi\"\nback\\slash", "k1", 0},
      {"b", "\x01\x1f\b\t\f\r\x7f", "k2", 42},
      {"c", "Łukasz 日本語 \xF0\x9F\x93\xB1", "k3", std::numeric_limits<std::uint64_t>::max()},
  };
  const std::string expected =
      "{\n"
      "  \"devices\": [\n"
      "    {\n"
      "      \"id\": \"a\",\n"
      "      \"name\": \"say \\\"hi\\\"\\nback\\\\slash\",\n"
      "      \"pk\": \"k1\",\n"
      "      \"last_seen\": 0\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"b\",\n"
      "      \"name\": \"\\u0001\\u001f\\b\\t\\f\\r\x7f\",\n"
      "      \"pk\": \"k2\",\n"
      "      \"last_seen\": 42\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"c\",\n"
      "      \"name\": \"Łukasz 日本語 \xF0\x9F\x93\xB1\",\n"
      "      \"pk\": \"k3\",\n"
      "      \"last_seen\": 18446744073709551615\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(format_devices(devices), expected);

  // Parses the literal, not the output of format_devices, so a mistake shared by writer and reader
  // cannot cancel itself out.
  auto read_back = parse_devices(expected);
  ASSERT_TRUE(read_back.ok()) << read_back.error().message;
  EXPECT_EQ(*read_back, devices);
}

TEST(DeviceFileFormat, InvalidUtf8IsWrittenAsReplacementSoTheFileStaysReadable) {
  // 0xC3 opens a two-byte sequence, but a space follows it. Only that byte becomes U+FFFD (EF BF
  // BD) and the space stays. Written raw, it would make the reader refuse the whole list.
  const std::vector<Device> devices = {{"a", "bad \xC3 byte", "k", 1}};
  auto read_back = parse_devices(format_devices(devices));
  ASSERT_TRUE(read_back.ok()) << read_back.error().message;
  EXPECT_EQ(read_back->at(0).name, "bad \xEF\xBF\xBD byte");
}

struct GoodFile {
  const char* what;
  std::string text;
  std::vector<Device> devices;
};

TEST(DeviceFileRead, AcceptedForms) {
  const Device a{"a", "A", "ka", 1};
  const Device b{"b", "B", "kb", 2};
  // In the array forms position replaces the member names: a file is an array holding just the
  // device list, and a device is id, name, pk, last_seen in that order. So in [[["b","B","kb",2]]]
  // the outer array is the file, the middle one the list and the inner one the device.
  const std::vector<GoodFile> cases = {
      {"object form", R"({"devices":[{"id":"a","name":"A","pk":"ka","last_seen":1}]})", {a}},
      {"members in any order",
       R"({"devices":[{"last_seen":1,"pk":"ka","name":"A","id":"a"}]})",
       {a}},
      {"unknown members skipped whatever they hold",
       R"({"x":{"devices":5,"y":[1,{"z":null}]},"devices":[{"id":"a","extra":[[]],"name":"A",)"
       R"("extra":{"id":7},"pk":"ka","last_seen":1}],"devices_old":true})",
       {a}},
      {"array form of the file", R"([[{"id":"a","name":"A","pk":"ka","last_seen":1}]])", {a}},
      {"array form of a device", R"({"devices":[["a","A","ka",1],["b","B","kb",2]]})", {a, b}},
      {"both array forms", R"([[["b","B","kb",2]]])", {b}},
      {"white space around", " \t\r\n{\"devices\":[]}\n\r\t ", {}},
      {"contents not checked", R"({"devices":[["a","A","ka",1],["a","A","ka",1]]})", {a, a}},
      {"largest last_seen",
       R"({"devices":[["a","A","ka",18446744073709551615]]})",
       {{"a", "A", "ka", std::numeric_limits<std::uint64_t>::max()}}},
  };
  for (const auto& c : cases) {
    auto devices = parse_devices(c.text);
    ASSERT_TRUE(devices.ok()) << c.what << ": " << devices.error().message;
    EXPECT_EQ(*devices, c.devices) << c.what;
  }
}

TEST(DeviceFileRead, RefusedFilesGiveNoPhonesAndAreMovedAsideUnchanged) {
  const std::string good_device = R"({"id":"a","name":"A","pk":"ka","last_seen":1})";
  // The NUL cases need an explicit length or an appended '\0', because a std::string built from a
  // plain literal stops at the first NUL. "[[]]\0junk" is 4 + 1 + 4 = 9 bytes.
  // 18446744073709551616 is 2^64, one more than last_seen can hold.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"white space only", "  \n"},
      {"not JSON", "devices"},
      {"stray character after the value", R"({"devices":[]}x)"},
      {"second value", R"({"devices":[]} {})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"devices\":[]}"},
      {"a number", "42"},
      {"null", "null"},
      {"a string", R"("devices")"},
      {"devices missing", R"({"device":[]})"},
      {"devices twice", R"({"devices":[],"devices":[]})"},
      {"devices an object", R"({"devices":{}})"},
      {"devices null", R"({"devices":null})"},
      {"file array empty", "[]"},
      {"file array of two", R"([[],[]])"},
      {"device a string", R"({"devices":["a"]})"},
      {"second device lacks last_seen",
       R"({"devices":[)" + good_device + R"(,{"id":"b","name":"B","pk":"kb"}]})"},
      {"last_seen negative", R"({"devices":[["a","A","ka",-1]]})"},
      {"last_seen minus zero", R"({"devices":[["a","A","ka",-0]]})"},
      {"last_seen fraction", R"({"devices":[["a","A","ka",1.5]]})"},
      {"last_seen exponent", R"({"devices":[["a","A","ka",1e3]]})"},
      {"last_seen a string", R"({"devices":[["a","A","ka","5"]]})"},
      {"last_seen above 2^64-1", R"({"devices":[["a","A","ka",18446744073709551616]]})"},
      {"id null", R"({"devices":[{"id":null,"name":"A","pk":"ka","last_seen":1}]})"},
      {"name a number", R"({"devices":[{"id":"a","name":1,"pk":"ka","last_seen":1}]})"},
      {"pk an object", R"({"devices":[{"id":"a","name":"A","pk":{},"last_seen":1}]})"},
      {"id twice", R"({"devices":[{"id":"a","id":"b","name":"A","pk":"ka","last_seen":1}]})"},
      {"device array of three", R"({"devices":[["a","A","ka"]]})"},
      {"device array of five", R"({"devices":[["a","A","ka",1,2]]})"},
      {"invalid UTF-8 in a string", "{\"devices\":[[\"a\",\"\xFF\",\"ka\",1]]}"},
      {"unterminated", R"({"devices":[)"},
      {"NUL byte then anything", std::string("[[]]\0junk", 9)},
      {"NUL byte after a whole file", std::string(R"({"devices":[]})") + '\0'},
      {"NUL byte inside a string", std::string(R"({"devices":[["a","A)") + '\0' + R"(","ka",1]]})"},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(parse_devices(text).ok()) << what;

    // A fresh folder for each case keeps the .bad name free; a leftover from the case before would
    // push the next file to another name.
    TestDir dir;
    const auto file = dir.path() / "devices.v2.json";
    write_text(file, text);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_devices(dir.path()).empty()) << what;
    const std::string line = ::testing::internal::GetCapturedStderr();
    // The refused file must be gone from its old name and whole under the new one, so its bytes
    // can still be recovered by hand.
    EXPECT_FALSE(std::filesystem::exists(file)) << what;
    EXPECT_EQ(read_text(dir.path() / "devices.v2.json.bad"), text) << what;
    EXPECT_NE(line.find("devices.v2.json.bad"), std::string::npos) << what << ": " << line;
  }
}

TEST(DeviceFileLoad, MissingFileGivesNoPhonesAndCreatesNothing) {
  TestDir dir;
  // Here the folder itself is missing, not just the file, and loading must not create it.
  EXPECT_TRUE(load_devices(dir.path() / "nowhere").empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

TEST(DeviceFileLoad, FolderInPlaceOfTheFileIsMovedAsideWithoutReplacingAnEarlierBadFile) {
  TestDir dir;
  // The .bad name is already taken, so the folder has to go to .bad.1 and the older file keeps its
  // text.
  write_text(dir.path() / "devices.v2.json.bad", "older");
  std::filesystem::create_directories(dir.path() / "devices.v2.json");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_devices(dir.path()).empty());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(dir.path() / "devices.v2.json.bad"), "older");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "devices.v2.json.bad.1"));

  // Moving the folder aside frees the path; a file cannot be renamed over a directory, so a folder
  // left there would block this save.
  save_devices(dir.path() / "devices.v2.json", std::vector{kPhone});
  EXPECT_EQ(load_devices(dir.path()), std::vector{kPhone});
}

// A FIFO (or a device) at the path is not waited on: it is refused like any unreadable file.
TEST(DeviceFileLoad, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
  TestDir dir;
  testing::FifoAtPath fifo(dir.path() / "devices.v2.json");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_devices(dir.path()).empty());
  ::testing::internal::GetCapturedStderr();
  // finish() returning true means the load did wait. The assertion stops the test there, before it
  // looks at the moved FIFO.
  ASSERT_FALSE(fifo.finish()) << "the load waited on the FIFO";
  EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "devices.v2.json.bad"));

  const FileContent content = read_whole_file(dir.path() / "devices.v2.json.bad");
  EXPECT_EQ(content.error_number, EINVAL);
  EXPECT_TRUE(content.bytes.empty());
}

TEST(FileRead, ReadsAreBoundedFromTheStartOrTheEnd) {
  TestDir dir;
  const auto file = dir.path() / "file";
  write_text(file, "0123456789");
  // Also checks for success, so the empty result of a zero limit below is told apart from a failed
  // read.
  const auto text = [](const FileContent& content) {
    EXPECT_TRUE(content.ok()) << content.error_text();
    return std::string(content.bytes.begin(), content.bytes.end());
  };
  EXPECT_EQ(text(read_whole_file(file)), "0123456789");
  EXPECT_EQ(text(read_whole_file(file, Links::kFollow, 4)), "0123");
  // A limit beyond the end of the file is no error: the 10 bytes there are returned.
  EXPECT_EQ(text(read_whole_file(file, Links::kFollow, 40)), "0123456789");
  EXPECT_EQ(text(read_file_tail(file, 4)), "6789");
  EXPECT_EQ(text(read_file_tail(file, 40)), "0123456789");
  EXPECT_EQ(text(read_file_tail(file, 0)), "");
  EXPECT_EQ(read_file_tail(dir.path(), 4).error_number, EISDIR);
  EXPECT_EQ(read_file_tail(dir.path() / "missing", 4).error_number, ENOENT);
  std::filesystem::create_symlink(file, dir.path() / "link");
  // The same link is refused with ELOOP under kRefuse and followed by default in the next check.
  EXPECT_EQ(read_file_tail(dir.path() / "link", 4, Links::kRefuse).error_number, ELOOP);
  EXPECT_EQ(text(read_file_tail(dir.path() / "link", 4)), "6789");
}

TEST(DeviceFileSave, CreatesTheFolderAndWritesTheWholeListWithPlainPermissions) {
  TestDir dir;
  const auto file = dir.path() / "a" / "b" / "devices.v2.json";
  // The umask is fixed so that the expected mode does not depend on who runs the test: 0666 less
  // 022 is 0644. It belongs to the whole process, so it is put back right after the save.
  const mode_t old_mask = ::umask(022);
  save_devices(file, std::vector{kPhone, kPhone});
  ::umask(old_mask);
  EXPECT_EQ(read_text(file), format_devices(std::vector{kPhone, kPhone}));
  EXPECT_EQ(std::filesystem::status(file).permissions(), static_cast<std::filesystem::perms>(0644));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST(DeviceFileSave, FailureIsOneLineOnStandardErrorAndTheNextSaveWritesTheWholeList) {
  TestDir dir;
  // A regular file in the folder's place makes the save fail even for root, which permission bits
  // would not.
  write_text(dir.path() / "blocker", "a file where a folder should be");
  ::testing::internal::CaptureStderr();
  save_devices(dir.path() / "blocker" / "devices.v2.json", std::vector{kPhone});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("cannot save the paired phones: ")) << err;

  save_devices(dir.path() / "devices.v2.json", std::vector{kPhone});
  EXPECT_EQ(load_devices(dir.path()), std::vector{kPhone});
}

TEST(DeviceFileSave, LinkAtThePathIsReplacedNotFollowed) {
  TestDir dir;
  write_text(dir.path() / "elsewhere", "keep me");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "devices.v2.json");
  save_devices(dir.path() / "devices.v2.json", std::vector{kPhone});
  // Writing through the link would have overwritten this text; the save must put a new file in
  // place of the link itself.
  EXPECT_EQ(read_text(dir.path() / "elsewhere"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "devices.v2.json"));
  EXPECT_EQ(load_devices(dir.path()), std::vector{kPhone});
}

// A writer killed in the middle of a save leaves the old file whole; the next save succeeds.
TEST(DeviceFileSave, KillDuringTheWriteLeavesTheOldFileWhole) {
  TestDir dir;
  const auto file = dir.path() / "devices.v2.json";
  const std::vector<Device> old_list = {kPhone};
  save_devices(file, old_list);

  std::vector<Device> big_list;
  for (int i = 0; i < 2000; ++i) {
    big_list.push_back({std::to_string(i), std::string(60, 'n'), kPhone.pk, 7});
  }
  const std::string big_text = format_devices(big_list);
  // The child stops only if progress is reported before the last byte, so the text must be too big
  // to go out in one step. Names of 60 and keys of 44 characters alone give 2000 * 104 = 208000
  // bytes, above the 131072 asked for.
  ASSERT_GT(big_text.size(), 2u * 64 * 1024);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports over the pipe and then sleeps in the progress callback until it is killed.
  // It must leave through _exit: returning would run the rest of the test and the TestDir
  // destructor in a second process.
  if (child == 0) {
    ::close(ready[0]);
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(big_text.data()), big_text.size());
    (void)write_file_atomically(file, bytes, 0666, ModeRule::kLessUmask, [&](std::size_t written) {
      if (written < bytes.size()) {
        const char mark = 'w';
        (void)!::write(ready[1], &mark, 1);
        ::pause();
      }
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char mark = 0;
  // Blocks until the child is in the middle of its write. The parent has closed its own write end,
  // so if the child finishes or dies early the read returns 0 and the test fails instead of
  // hanging.
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ::close(ready[0]);
  // The child is stopped inside the write, part of the new text in the temporary file.
  EXPECT_GT(std::filesystem::file_size(file.string() + ".tmp"), 0u);
  EXPECT_LT(std::filesystem::file_size(file.string() + ".tmp"), big_text.size());
  ::kill(child, SIGKILL);
  int status = 0;
  // Reaping the child makes sure it is gone before the files are examined, and WIFSIGNALED shows
  // that it was killed and did not finish by itself.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(read_text(file), format_devices(old_list));
  EXPECT_EQ(load_devices(dir.path()), old_list);

  // The dead writer's .tmp file is still there; this save has to cope with it and leave none
  // behind.
  save_devices(file, big_list);
  EXPECT_EQ(load_devices(dir.path()), big_list);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

}  // namespace
}  // namespace tavrinel
