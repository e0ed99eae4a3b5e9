// One helper per data folder: the claim in the data folder itself, taken by the first start and
// freed by its end however it ends (a crash, a kill, an exec into another program), a second
// start handed over to the holder with its line, a holder that does not answer never holding a
// second start longer than its limit, no slow or foreign connection holding up a real one, and no
// show for a start that gave up waiting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/instance.h"
#include "tests/pairing_test_dir.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;

// A guard against a hanging test, not a measure.
constexpr auto kPatience = 60s;
// The limit of a holder that must not give up on a test's own slow connections.
constexpr auto kLongLimit = std::chrono::milliseconds(kPatience);

// The shows of a holder, counted, and waited for.
class Shows {
 public:
  std::function<void()> show() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // The count once it reached at least `count` (or the count at the limit).
  int at_least(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// A start as the helper's own code makes it, with the line it writes.
struct Started {
  InstanceStart start;
  std::string line;
};
Started start_with(const std::filesystem::path& data, std::chrono::milliseconds limit) {
  ::testing::internal::CaptureStderr();
  InstanceStart start = claim_instance(data, limit);
  return {std::move(start), ::testing::internal::GetCapturedStderr()};
}

std::string line(std::string_view text) {
  return std::string(text) + "\n";
}

// A connection of the test's own to the socket whose name the holder wrote into the lock file.
int connect_to_holder(const std::filesystem::path& data) {
  std::ifstream file(data / kLockFileName);
  std::string name;
  std::getline(file, name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(connection, reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0)
      << std::strerror(errno);
  return connection;
}

void send_text(int connection, std::string_view text) {
  ASSERT_EQ(::send(connection, text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// Waits until the holder has read all that was sent on `connection`.
bool read_by_holder(int connection) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int unread = 0;
  while (::ioctl(connection, SIOCOUTQ, &unread) == 0 && unread > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return unread == 0;
}

// What the holder sends on `connection` until it ends it, or the first `size` bytes.
std::string received(int connection, std::size_t size = 64) {
  std::string text;
  char buffer[64];
  pollfd ready{connection, POLLIN, 0};
  while (text.size() < size && ::poll(&ready, 1, static_cast<int>(kLongLimit.count())) == 1) {
    const ssize_t got = ::recv(connection, buffer, std::min(sizeof(buffer), size - text.size()), 0);
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

class InstanceTest : public ::testing::Test {
 protected:
  // A process of its own that claims `data_` and reports it on a pipe; it runs until it is
  // killed, or with `exec` replaces itself by /bin/sleep right after the claim.
  pid_t claiming_child(bool exec) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const auto claimed = claim_instance(data_);
      const char held = claimed.claim ? 'y' : 'n';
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
  std::filesystem::path data_ = dir_.path() / "data" / "com.wobrane.tavrinel.helper";
};

TEST_F(InstanceTest, ASecondStartHandsOverToTheFirstWhichIsAskedToShowItself) {
  const auto first = start_with(data_, kHandoverLimit);
  ASSERT_TRUE(first.start.runs);
  ASSERT_TRUE(first.start.claim);
  EXPECT_EQ(first.line, "");
  // The data folder was made for the claim, and holds it.
  EXPECT_TRUE(std::filesystem::is_regular_file(data_ / kLockFileName));
  Shows shows;
  first.start.requests->ready(shows.show());

  const auto second = start_with(data_, kLongLimit);
  EXPECT_EQ(second.line, line(kHandedOver));
  EXPECT_FALSE(second.start.runs);
  EXPECT_FALSE(second.start.claim);
  EXPECT_EQ(shows.at_least(1), 1);

  // Another data folder is another claim.
  const auto other = start_with(dir_.path() / "other", kHandoverLimit);
  EXPECT_TRUE(other.start.runs);
  EXPECT_TRUE(other.start.claim);
}

// A helper that crashed or was killed leaves its lock file, with its socket's name, behind;
// neither is a running helper, and the next start becomes the helper and answers later starts
// itself.
TEST_F(InstanceTest, WhatAnEndedHelperLeftBehindIsNoClaim) {
  const pid_t killed = claiming_child(false);
  const std::string left_name = [&] {
    std::ifstream file(data_ / kLockFileName);
    std::string name;
    std::getline(file, name);
    return name;
  }();
  EXPECT_THAT(left_name, ::testing::MatchesRegex("tavrinel-helper-[0-9a-f]{32}"));
  end(killed);

  auto next = start_with(data_, kHandoverLimit);
  EXPECT_EQ(next.line, "");
  ASSERT_TRUE(next.start.runs);
  ASSERT_TRUE(next.start.claim);
  Shows shows;
  next.start.requests->ready(shows.show());
  EXPECT_EQ(start_with(data_, kLongLimit).line, line(kHandedOver));
  EXPECT_EQ(shows.at_least(1), 1);
}

// The claim's descriptors are close-on-exec: a program that replaces the helper by exec (the
// restart after an update) finds the data folder free and claims it again, and no child program
// keeps it.
TEST_F(InstanceTest, AnExecLeavesTheClaimFreeForTheNewProgram) {
  const pid_t replaced = claiming_child(true);
  const auto again = start_with(data_, kHandoverLimit);
  end(replaced);
  EXPECT_TRUE(again.start.runs);
  EXPECT_TRUE(again.start.claim);
}

// A holder that does not answer (still starting before its socket, or stalled with its socket
// listening) holds a second start no longer than the limit: the start ends with its own line.
TEST_F(InstanceTest, AHolderThatDoesNotAnswerHoldsASecondStartOnlyForTheLimit) {
  std::filesystem::create_directories(data_);
  const int lock = ::open((data_ / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const auto second_start = [&] {
    const auto started = std::chrono::steady_clock::now();
    const auto second = start_with(data_, 300ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second.line, line(kHandoverUnanswered));
    EXPECT_FALSE(second.start.runs);
    EXPECT_LT(waited, kPatience);
  };
  {
    SCOPED_TRACE("no socket yet");
    second_start();
  }
  {
    SCOPED_TRACE("a socket that is never served");
    const std::string name = "tavrinel-helper-0123456789abcdef0123456789abcdef";
    ASSERT_EQ(::pwrite(lock, (name + "\n").data(), name.size() + 1, 0),
              static_cast<ssize_t>(name.size() + 1));
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listening, 4), 0);
    second_start();
    ::close(listening);
  }
  ::close(lock);
}

// The claim and its socket do not depend on the length of the data folder's path, which may be
// longer than a socket path can be.
TEST_F(InstanceTest, ADataFolderOfAnyPathLengthHandsOver) {
  std::filesystem::path deep = dir_.path();
  while (deep.native().size() < 300) {
    deep /= "a-long-folder-name";
  }
  const auto first = start_with(deep / "com.wobrane.tavrinel.helper", kHandoverLimit);
  ASSERT_TRUE(first.start.claim);
  EXPECT_EQ(first.line, "");
  Shows shows;
  first.start.requests->ready(shows.show());
  EXPECT_EQ(start_with(deep / "com.wobrane.tavrinel.helper", kLongLimit).line, line(kHandedOver));
  EXPECT_EQ(shows.at_least(1), 1);
}

// A connection that sends its request a byte at a time holds up no other: a real second start is
// answered while it is still connected, and it is answered in turn once its request is whole.
TEST_F(InstanceTest, AStartThatDribblesItsRequestHoldsUpNoOther) {
  const auto first = start_with(data_, kLongLimit);
  ASSERT_TRUE(first.start.claim);
  Shows shows;
  first.start.requests->ready(shows.show());

  const int slow = connect_to_holder(data_);
  send_text(slow, "s");
  ASSERT_TRUE(read_by_holder(slow));
  EXPECT_EQ(start_with(data_, kLongLimit).line, line(kHandedOver));
  EXPECT_EQ(shows.at_least(1), 1);

  send_text(slow, "how\n");
  EXPECT_EQ(received(slow, 3), "ok\n");
  send_text(slow, "go\n");
  EXPECT_EQ(shows.at_least(2), 2);
  ::close(slow);
}

// A connection is held no longer than a second start waits, whatever it sends.
TEST_F(InstanceTest, AConnectionIsHeldNoLongerThanASecondStartWaits) {
  const auto first = start_with(data_, 200ms);
  ASSERT_TRUE(first.start.claim);
  first.start.requests->ready([] {});
  const int slow = connect_to_holder(data_);
  send_text(slow, "sh");
  EXPECT_EQ(received(slow), "");
  ::close(slow);
}

// A request that comes while the helper is still starting is told so at once and waits until the
// helper can show itself; it is answered then, its start still waiting.
TEST_F(InstanceTest, AnEarlyRequestIsAnsweredOnceTheHelperCanShowItself) {
  const auto first = start_with(data_, kLongLimit);
  ASSERT_TRUE(first.start.claim);
  const int early = connect_to_holder(data_);
  send_text(early, "show\n");
  EXPECT_EQ(received(early, 5), "wait\n");
  Shows shows;
  first.start.requests->ready(shows.show());
  EXPECT_EQ(received(early, 3), "ok\n");
  send_text(early, "go\n");
  EXPECT_EQ(shows.at_least(1), 1);
  ::close(early);
}

// A start that gave up waiting has said the helper did not answer: the helper must not show
// itself for it later, whether it was still starting or its answering was held up (as by a stop
// signal) when the start gave up. A later start is answered as usual.
TEST_F(InstanceTest, AStartThatGaveUpIsNotShown) {
  {
    SCOPED_TRACE("while the helper is still starting");
    const auto first = start_with(data_, kLongLimit);
    ASSERT_TRUE(first.start.claim);
    const int gave_up = connect_to_holder(data_);
    send_text(gave_up, "show\n");
    EXPECT_EQ(received(gave_up, 5), "wait\n");
    ::close(gave_up);
    Shows shows;
    first.start.requests->ready(shows.show());
    EXPECT_EQ(start_with(data_, kLongLimit).line, line(kHandedOver));
    EXPECT_EQ(shows.at_least(1), 1);
  }
  {
    SCOPED_TRACE("while the answering is held up");
    const auto first = start_with(data_, kLongLimit);
    ASSERT_TRUE(first.start.claim);
    // The first show holds the holder's answering until the test lets it go on.
    std::promise<void> go_on;
    std::shared_future<void> going_on = go_on.get_future().share();
    Shows shows;
    std::atomic<bool> held = false;
    first.start.requests->ready([&, count = shows.show()] {
      count();
      if (!held.exchange(true)) {
        going_on.wait();
      }
    });
    const int held_up = connect_to_holder(data_);
    send_text(held_up, "show\n");
    EXPECT_EQ(received(held_up, 3), "ok\n");
    send_text(held_up, "go\n");
    ASSERT_EQ(shows.at_least(1), 1);
    EXPECT_EQ(start_with(data_, 200ms).line, line(kHandoverUnanswered));
    go_on.set_value();
    ::close(held_up);
    EXPECT_EQ(start_with(data_, kLongLimit).line, line(kHandedOver));
    EXPECT_EQ(shows.at_least(2), 2);
  }
}

// A process of another user neither reaches the helper nor passes for it. Root only: the test
// makes such a process.
TEST_F(InstanceTest, AnotherUserNeitherAsksNorAnswers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a process as another user";
  }
  constexpr uid_t kNobody = 65534;
  const auto as_nobody = [](const std::function<int()>& run) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 ? run() : 100);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };

  {
    SCOPED_TRACE("another user asks");
    const auto first = start_with(data_, kLongLimit);
    ASSERT_TRUE(first.start.claim);
    Shows shows;
    first.start.requests->ready(shows.show());
    std::ifstream file(data_ / kLockFileName);
    std::string name;
    std::getline(file, name);
    const int answered = as_nobody([&name] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(other, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) !=
          0) {
        return 2;
      }
      static_cast<void>(::send(other, "show\n", 5, MSG_NOSIGNAL));
      return received(other).empty() ? 0 : 1;
    });
    EXPECT_EQ(answered, 0) << "another user's request was answered";
    EXPECT_EQ(start_with(data_, kLongLimit).line, line(kHandedOver));
    EXPECT_EQ(shows.at_least(1), 1);
  }
  {
    SCOPED_TRACE("another user listens under the name in the lock file");
    const auto other_data = dir_.path() / "other";
    std::filesystem::create_directories(other_data);
    const int lock =
        ::open((other_data / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::string name = "tavrinel-helper-00112233445566778899aabbccddeeff";
    ASSERT_EQ(::pwrite(lock, (name + "\n").data(), name.size() + 1, 0),
              static_cast<ssize_t>(name.size() + 1));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t impostor = ::fork();
    if (impostor == 0) {
      ::close(ready[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(100);
      }
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(listening, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
          ::listen(listening, 4) != 0) {
        ::_exit(101);
      }
      static_cast<void>(::write(ready[1], "y", 1));
      while (true) {
        const int connection = ::accept(listening, nullptr, nullptr);
        static_cast<void>(::send(connection, "ok\n", 3, MSG_NOSIGNAL));
      }
    }
    ::close(ready[1]);
    char listening = 0;
    ASSERT_EQ(::read(ready[0], &listening, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(start_with(other_data, 300ms).line, line(kHandoverUnanswered));
    end(impostor);
    ::close(lock);
  }
}

}  // namespace
}  // namespace tavrinel
