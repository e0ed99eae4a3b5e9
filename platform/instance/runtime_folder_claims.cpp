/*
 * Grants a named place to one holder through an exclusive file lock, and lets later starts reach
 * that holder over a local socket beside it. `claim` takes the lock first and touches the socket
 * path only once it has it, so the lock decides who owns the socket. The resulting FolderClaim
 * keeps both descriptors and a thread that answers requests until it is destroyed. `ask_to_show`
 * is the other end: it connects, retrying until its deadline, sends the request and waits for the
 * answer.
 */
#include "platform/instance/runtime_folder_claims.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace tavrinel::platform {
namespace {

// Both ends compare the whole message, so the holder and the later start must agree on these exact
// bytes.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";
// How long the holder waits for a request once a start has connected: a start that connects
// and says nothing holds the answering thread no longer than this.
constexpr int kRequestTimeoutSeconds = 1;
// How often a start tries again to reach a holder that is not listening yet.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// A folder that is the user's own and that nobody else may enter or list. `follow`: whether a
// symbolic link to such a folder counts.
bool is_private_folder(const std::filesystem::path& folder, bool follow) {
  // lstat describes a link itself, which is no directory, so links fail unless followed. The mask
  // 077 lets mode 0700 pass and rejects 0750; a failed stat counts as not private.
  struct stat info {};
  const int got = follow ? ::stat(folder.c_str(), &info) : ::lstat(folder.c_str(), &info);
  return got == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  // The source is left with -1 and closes nothing; a second close could hit a number already
  // reused for another file.
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating NUL needs a byte too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (text.size() >= sizeof(address.sun_path)) {
    return make_error("the socket path " + text + " is too long");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Answers each start's request on a thread of its own, one connection after the other, until
// the listening socket is shut down.
void answer_requests(int listening, const std::function<void()>& on_show) {
  while (true) {
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // shut down
    }
    // Closes the connection at the end of each pass, including those that leave by `continue`.
    const Descriptor connection(accepted);
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The kernel reports the connecting user; other users are dropped without an answer.
    if (::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::geteuid()) {
      continue;
    }
    const timeval timeout{kRequestTimeoutSeconds, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string request;
    char buffer[16];
    // A stream may deliver "sh" and "ow\n" separately, so reading goes on until 5 bytes are in. A
    // timeout, error or early close leaves a shorter text, which the comparison below rejects.
    while (request.size() < kShowRequest.size()) {
      const ssize_t got = ::recv(accepted, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (request != kShowRequest) {
      continue;
    }
    // The answer goes out only after `on_show` has returned, so a slow callback delays this start
    // and those queued behind it. The asker may be gone by then; MSG_NOSIGNAL keeps that from
    // raising SIGPIPE.
    on_show();
    ::send(accepted, kShowAnswer.data(), kShowAnswer.size(), MSG_NOSIGNAL);
  }
}

class FolderClaim final : public HeldClaim {
 public:
  FolderClaim(Descriptor lock, Descriptor listening, std::function<void()> on_show)
      : lock_(std::move(lock)), listening_(std::move(listening)) {
    // Started in the body, once `listening_` is set. `on_show` can run until the destructor has
    // joined, so what it uses must live that long, and it must not destroy the claim itself: the
    // thread would be joining itself.
    answering_ = std::thread(
        [fd = listening_.get(), on_show = std::move(on_show)] { answer_requests(fd, on_show); });
  }
  ~FolderClaim() override {
    ::shutdown(listening_.get(), SHUT_RDWR);
    // The shutdown wakes the blocked accept, and the join keeps the descriptor open until the
    // thread is done with it. Members are then destroyed in reverse order, so the lock is let go
    // after the socket is closed.
    answering_.join();
  }

 private:
  Descriptor lock_;
  Descriptor listening_;
  std::thread answering_;
};

class FolderClaims final : public InstanceClaims {
 public:
  explicit FolderClaims(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::unique_ptr<HeldClaim>> claim(const std::string& name,
                                           std::function<void()> on_show) override {
    const auto lock_path = folder_ / (name + ".lock");
    // The lock file is never deleted, here or on release: with the name unlinked, two processes
    // could each lock a different file under it.
    Descriptor lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (lock.get() < 0) {
      return make_error("cannot open " + lock_path.string() + ": " + errno_text(errno));
    }
    int locked = 0;
    // LOCK_NB reports a held lock at once instead of waiting. The lock belongs to this opening of
    // the file, so a second claim within the same process is turned away too.
    while ((locked = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      if (errno == EWOULDBLOCK) {
        // A null pointer inside a successful result means the place is taken, which callers must
        // tell apart from an error.
        return std::unique_ptr<HeldClaim>();
      }
      return make_error("cannot lock " + lock_path.string() + ": " + errno_text(errno));
    }
    // The lock is ours, so a socket left there belongs to a helper that has ended.
    const auto socket_path = folder_ / (name + ".sock");
    // From here on an error return also gives up the lock, since `lock` is still a local.
    auto address = socket_address(socket_path);
    if (!address) {
      return address.error();
    }
    ::unlink(socket_path.c_str());
    // bind fails on an existing path, hence the unlink before it. The steps run in order and stop
    // at the first failure, so errno belongs to that one.
    Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listening.get() < 0 ||
        ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
            0 ||
        ::listen(listening.get(), 16) != 0) {
      return make_error("cannot listen on " + socket_path.string() + ": " + errno_text(errno));
    }
    return std::unique_ptr<HeldClaim>(
        std::make_unique<FolderClaim>(std::move(lock), std::move(listening), std::move(on_show)));
  }

  bool ask_to_show(const std::string& name, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto address = socket_address(folder_ / (name + ".sock"));
    if (!address) {
      return false;
    }
    while (true) {
      // Tested before each attempt, so a limit of zero returns false without connecting.
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      // Each attempt gets a fresh socket. Being non-blocking, it makes connect fail at once when
      // the holder's queue is full, where a blocking one could wait past the limit.
      Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (connection.get() < 0) {
        return false;
      }
      if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address),
                    sizeof(*address)) != 0) {
        // Not listening yet (or between a holder and its successor by exec), or its queue is
        // full: try again until the limit.
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      // Once the request is sent there is no second try, so a later false can still mean that the
      // holder did show itself.
      if (::send(connection.get(), kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kShowRequest.size())) {
        return false;
      }
      return answered(connection.get(), deadline);
    }
  }

 private:
  // Whether "ok" comes back before the deadline.
  static bool answered(int connection, std::chrono::steady_clock::time_point deadline) {
    std::string answer;
    char buffer[16];
    while (answer.size() < kShowAnswer.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Besides ending the wait, this keeps a negative timeout from poll, which would then wait
      // without end.
      if (left.count() <= 0) {
        return false;
      }
      pollfd ready{connection, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) {
        continue;
      }
      if (polled <= 0) {
        return false;
      }
      const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      // Zero bytes mean the holder closed the connection without completing the answer.
      if (got <= 0) {
        return false;
      }
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer == kShowAnswer;
  }

  std::filesystem::path folder_;
};

}  // namespace

Result<std::filesystem::path> private_runtime_folder(const EnvLookup& env) {
  // A link to a private folder is accepted here. A value that is missing, relative or not private
  // is no error; the temporary folder is used instead.
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() &&
                                             runtime->front() == '/' &&
                                             is_private_folder(*runtime, true)) {
    return std::filesystem::path(*runtime);
  }
  std::filesystem::path temporary = "/tmp";
  // A relative path would depend on the working directory, and two starts could then claim in
  // different folders.
  if (auto value = env("TMPDIR"); value && !value->empty() && value->front() == '/') {
    temporary = *value;
  }
  const auto folder = temporary / ("tavrinel-helper-" + std::to_string(::geteuid()));
  // An existing folder is fine at this point, because the check below covers old and new ones
  // alike. User 1000 gets /tmp/tavrinel-helper-1000 by default.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot make " + folder.string() + ": " + errno_text(errno));
  }
  // Links aren't followed, since other users can usually create names in the temporary folder. An
  // existing folder with wider permissions is refused, not changed.
  if (!is_private_folder(folder, false)) {
    return make_error(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

std::unique_ptr<InstanceClaims> make_folder_claims(std::filesystem::path folder) {
  return std::make_unique<FolderClaims>(std::move(folder));
}

}  // namespace tavrinel::platform
