// One helper per data folder: the claim in a private folder, taken by the first start and freed
// by its end however it ends (a crash, a kill, an exec into another program), a second start
// handed over to the holder with its line, and a holder that does not answer never holding a
// second start longer than its limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>

#include "platform/instance/runtime_folder_claims.h"
#include "src/instance.h"
#include "tests/pairing_test_dir.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() {
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
  }

  std::unique_ptr<platform::InstanceClaims> claims() {
    return platform::make_folder_claims(folder_);
  }

  // A process of its own that claims the place of `data_` and reports it on a pipe; it runs
  // until it is killed, or with `exec` replaces itself by /bin/sleep right after the claim.
  pid_t claiming_child(bool exec) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto claimed = claims()->claim(instance_name(data_), [] {});
      const char held = claimed && *claimed ? 'y' : 'n';
      static_cast<void>(::write(ready[1], &held, 1));
      if (exec) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      }
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    if (exec) {
      // The pipe's end closes with the exec, as every descriptor of the claim does.
      char more = 0;
      EXPECT_EQ(::read(ready[0], &more, 1), 0);
    }
    ::close(ready[0]);
    return child;
  }

  static void end(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  testing::TestDir dir_;
  std::filesystem::path folder_ = dir_.path() / "runtime";
  std::filesystem::path data_ = dir_.path() / "data" / "com.wobrane.tavrinel.helper";
};

TEST_F(InstanceTest, ASecondStartHandsOverToTheFirstWhichIsAskedToShowItself) {
  auto first_claims = claims();
  const auto first = claim_instance(*first_claims, data_);
  ASSERT_TRUE(first.runs);
  ASSERT_TRUE(first.claim);
  std::atomic<int> shown = 0;
  first.requests->ready([&shown] { ++shown; });

  ::testing::internal::CaptureStderr();
  const auto second = claim_instance(*claims(), data_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kHandedOver) + "\n");
  EXPECT_FALSE(second.runs);
  EXPECT_FALSE(second.claim);
  EXPECT_EQ(shown, 1);

  // Another data folder is another place.
  const auto other = claim_instance(*claims(), dir_.path() / "other");
  EXPECT_TRUE(other.runs);
  EXPECT_TRUE(other.claim);
}

// A helper that crashed or was killed leaves its lock file and socket behind; neither is a
// running helper, and the next start becomes the helper and answers later starts itself.
TEST_F(InstanceTest, WhatAnEndedHelperLeftBehindIsNoClaim) {
  const pid_t killed = claiming_child(false);
  EXPECT_FALSE(claims()->claim(instance_name(data_), [] {}).value());
  end(killed);
  const auto name = instance_name(data_);
  ASSERT_TRUE(std::filesystem::exists(folder_ / (name + ".lock")));
  ASSERT_TRUE(std::filesystem::exists(folder_ / (name + ".sock")));

  ::testing::internal::CaptureStderr();
  auto next = claim_instance(*claims(), data_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(next.runs);
  ASSERT_TRUE(next.claim);
  std::atomic<int> shown = 0;
  next.requests->ready([&shown] { ++shown; });
  EXPECT_TRUE(claims()->ask_to_show(name, 10s));
  EXPECT_EQ(shown, 1);
}

// The claim's descriptors are close-on-exec: a program that replaces the helper by exec (the
// restart after an update) finds the place free and claims it again, and no child program keeps
// it.
TEST_F(InstanceTest, AnExecLeavesThePlaceFreeForTheNewProgram) {
  const pid_t replaced = claiming_child(true);
  auto again = claims()->claim(instance_name(data_), [] {});
  end(replaced);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// A holder that does not answer (still starting before it listens, or stalled with its socket
// listening) holds a second start no longer than the limit: the start ends with its own line.
TEST_F(InstanceTest, AHolderThatDoesNotAnswerHoldsASecondStartOnlyForTheLimit) {
  const auto name = instance_name(data_);
  const int lock = ::open((folder_ / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const auto second_start = [&] {
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const auto second = claim_instance(*claims(), data_, 300ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kHandoverUnanswered) + "\n");
    EXPECT_FALSE(second.runs);
    // A guard against a hang, not a measure.
    EXPECT_LT(waited, 20s);
  };
  {
    SCOPED_TRACE("no socket yet");
    second_start();
  }
  {
    SCOPED_TRACE("a socket that is never served");
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder_ / (name + ".sock")).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    second_start();
    ::close(listening);
  }
  ::close(lock);
}

// A request that comes while the helper is still starting is carried out once it can show
// itself; later ones at once.
TEST(ShowRequests, AnEarlyRequestWaitsUntilTheHelperCanShowItself) {
  ShowRequests requests;
  int shown = 0;
  requests.request();
  requests.request();
  EXPECT_EQ(shown, 0);
  requests.ready([&shown] { ++shown; });
  EXPECT_EQ(shown, 1);
  requests.request();
  EXPECT_EQ(shown, 2);
}

TEST(InstanceName, OneNamePerDataFolder) {
  EXPECT_EQ(instance_name("/home/a/.local/share/x"), instance_name("/home/a/.local/./share/x"));
  EXPECT_NE(instance_name("/home/a/.local/share/x"), instance_name("/home/b/.local/share/x"));
  EXPECT_THAT(instance_name("/home/a/.local/share/x"),
              ::testing::MatchesRegex("tavrinel-helper-[0-9a-f]{16}"));
}

// The claims live in $XDG_RUNTIME_DIR when it is private to the user, else in a folder of the
// user's own in the temporary folder, never in one that others may enter.
TEST(PrivateRuntimeFolder, OnlyAFolderNobodyElseMayEnter) {
  testing::TestDir dir;
  const auto runtime = dir.path() / "runtime";
  const auto temporary = dir.path() / "tmp";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(temporary);
  std::map<std::string, std::string> vars = {{"XDG_RUNTIME_DIR", runtime.string()},
                                             {"TMPDIR", temporary.string()}};
  const platform::EnvLookup env = [&vars](const char* name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    return found == vars.end() ? std::nullopt : std::optional(found->second);
  };
  const auto own = temporary / ("tavrinel-helper-" + std::to_string(::geteuid()));

  ::chmod(runtime.c_str(), 0700);
  EXPECT_EQ(platform::private_runtime_folder(env).value(), runtime);

  ::chmod(runtime.c_str(), 0755);
  EXPECT_EQ(platform::private_runtime_folder(env).value(), own);
  struct stat info {};
  ASSERT_EQ(::lstat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(own.c_str(), 0755);
  const auto opened = platform::private_runtime_folder(env);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().message, HasSubstr("is not a private folder"));

  std::filesystem::remove(own);
  std::filesystem::create_directory_symlink(runtime, own);
  EXPECT_FALSE(platform::private_runtime_folder(env));
}

}  // namespace
}  // namespace tavrinel
