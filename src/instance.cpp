#include "src/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/error_line.h"
#include "src/result.h"

namespace tavrinel {
namespace {

using Clock = std::chrono::steady_clock;

// A later start asks; the holder answers once it can show itself (while it is still starting it
// says so at once, and the start waits on); the start, still waiting, confirms, and only then does
// the holder show itself.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kStartingAnswer = "wait\n";
constexpr std::string_view kShowAnswer = "ok\n";
constexpr std::string_view kShowConfirmation = "go\n";
constexpr std::string_view kNamePrefix = "tavrinel-helper-";
constexpr std::size_t kNameRandomBytes = 16;
constexpr std::size_t kNameLength = kNamePrefix.size() + 2 * kNameRandomBytes;
// A name taken by another socket is replaced by a new one this many times.
constexpr int kNameAttempts = 4;
// How often a start tries again to reach a holder that is not listening yet.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// How much longer a start waits for a holder that said it is still starting.
constexpr auto kStartingLimit = std::chrono::seconds(60);
// The longest line either end sends.
constexpr std::size_t kLongestLine = 16;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t size = 0;
};

// An abstract socket address: a name in the kernel, not a file.
AbstractAddress abstract_address(std::string_view name) {
  AbstractAddress abstract;
  abstract.address.sun_family = AF_UNIX;
  std::memcpy(abstract.address.sun_path + 1, name.data(), name.size());
  abstract.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return abstract;
}

const sockaddr* as_address(const AbstractAddress& abstract) {
  return reinterpret_cast<const sockaddr*>(&abstract.address);
}

// Whether the process at the other end of `connection` runs as this process's user.
bool same_user(int connection) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

Result<std::string> random_name() {
  unsigned char bytes[kNameRandomBytes];
  if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    return make_error("cannot choose a socket name: " + errno_text(errno));
  }
  std::string name(kNamePrefix);
  constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char byte : bytes) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0xf]);
  }
  return name;
}

// The name the holder wrote into the lock file; nothing while there is none, or only part of it.
std::optional<std::string> written_name(int lock) {
  char text[kNameLength + 2];
  const ssize_t got = ::pread(lock, text, sizeof(text), 0);
  if (got != static_cast<ssize_t>(kNameLength + 1) || text[kNameLength] != '\n') {
    return std::nullopt;
  }
  const std::string_view name(text, kNameLength);
  if (!name.starts_with(kNamePrefix) ||
      !std::all_of(name.begin() + kNamePrefix.size(), name.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return std::string(name);
}

// A listening socket under a name of its own, written into the lock file for later starts.
Result<int> open_socket(int lock) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto name = random_name();
    if (!name) {
      return name.error();
    }
    Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listening.get() < 0) {
      return make_error("cannot open a socket: " + errno_text(errno));
    }
    const AbstractAddress address = abstract_address(*name);
    if (::bind(listening.get(), as_address(address), address.size) != 0) {
      if (errno == EADDRINUSE) {
        continue;
      }
      return make_error("cannot name a socket: " + errno_text(errno));
    }
    if (::listen(listening.get(), 16) != 0) {
      return make_error("cannot listen on a socket: " + errno_text(errno));
    }
    const std::string line = *name + "\n";
    if (::ftruncate(lock, 0) != 0 ||
        ::pwrite(lock, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      return make_error("cannot write the socket's name into the lock file: " + errno_text(errno));
    }
    return listening.release();
  }
  return make_error("cannot find a free socket name");
}

// A connection to the holder of `lock`, once it has written its socket's name and listens there
// as this user; nothing until then.
std::optional<Descriptor> reach_holder(int lock) {
  const auto name = written_name(lock);
  if (!name) {
    return std::nullopt;
  }
  Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const AbstractAddress address = abstract_address(*name);
  if (connection.get() < 0 || ::connect(connection.get(), as_address(address), address.size) != 0 ||
      !same_user(connection.get())) {
    return std::nullopt;
  }
  return connection;
}

// The holder's next line, from what was `read` before and what comes before the deadline; empty
// when it ends the connection, sends more than a line or the deadline comes first.
std::string read_line(int connection, std::string& read, Clock::time_point deadline) {
  while (read.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || read.size() > kLongestLine) {
      return "";
    }
    pollfd ready{connection, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return "";
    }
    char buffer[kLongestLine];
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (got <= 0) {
      return "";
    }
    read.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end = read.find('\n') + 1;
  std::string line = read.substr(0, end);
  read.erase(0, end);
  return line;
}

bool send_all(int connection, std::string_view text) {
  return ::send(connection, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(text.size());
}

// Asks the holder to show itself; true once it answered within the deadline (a longer one when
// it said it is still starting) and was told that this start still waits.
bool ask_to_show(int connection, Clock::time_point deadline) {
  if (!send_all(connection, kShowRequest)) {
    return false;
  }
  std::string read;
  std::string answer = read_line(connection, read, deadline);
  if (answer == kStartingAnswer) {
    deadline = Clock::now() + kStartingLimit;
    answer = read_line(connection, read, deadline);
  }
  return answer == kShowAnswer && read.empty() && Clock::now() < deadline &&
         send_all(connection, kShowConfirmation);
}

// The claim of a start that holds the lock: its socket, or the lock alone when it cannot open one.
std::unique_ptr<InstanceClaim> hold(Descriptor lock, std::shared_ptr<ShowRequests> requests,
                                    std::chrono::milliseconds limit) {
  Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Result<int> listening =
      wake.get() >= 0 ? open_socket(lock.get())
                      : Result<int>(make_error("cannot open an event: " + errno_text(errno)));
  if (!listening) {
    write_error_line(kNoHandover, listening.error().message);
    // A name left by an ended holder would lead later starts to a socket that is gone.
    static_cast<void>(::ftruncate(lock.get(), 0));
    return std::make_unique<InstanceClaim>(lock.release(), -1, -1, std::move(requests), limit);
  }
  return std::make_unique<InstanceClaim>(lock.release(), *listening, wake.release(),
                                         std::move(requests), limit);
}

// One later start's connection, as the holder serves it.
struct Asker {
  enum class Stage {
    Asking,    // its request is still coming
    Asked,     // its request came
    Waiting,   // it asked; the holder cannot show itself yet, and has told it so
    Answered,  // it was answered; its confirmation is still coming
  };
  Descriptor connection;
  Clock::time_point deadline;
  Stage stage = Stage::Asking;
  std::string received;
};

// Reads what the asker sent; whether its connection goes on. `show` runs when it confirmed the
// answer it got.
bool serve(Asker& asker, const std::function<void()>& show) {
  char buffer[16];
  bool ended = false;
  while (asker.received.size() <= kShowRequest.size()) {
    const ssize_t got = ::recv(asker.connection.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got > 0) {
      asker.received.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      ended = got == 0 || errno != EAGAIN;
      break;
    }
  }
  switch (asker.stage) {
    case Asker::Stage::Asking:
      if (asker.received == kShowRequest) {
        asker.stage = Asker::Stage::Asked;
        asker.received.clear();
        return !ended;
      }
      return !ended && kShowRequest.starts_with(asker.received);
    case Asker::Stage::Asked:
    case Asker::Stage::Waiting:
      // It hung up (it gave up waiting), or said more than its request.
      return false;
    case Asker::Stage::Answered:
      if (asker.received == kShowConfirmation) {
        show();
        return false;
      }
      return !ended && kShowConfirmation.starts_with(asker.received);
  }
  return false;
}

int milliseconds_until(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::max<std::int64_t>(left, 0));
}

}  // namespace

void ShowRequests::ready(std::function<void()> show) {
  std::lock_guard lock(mutex_);
  show_ = std::move(show);
  if (wake_) {
    wake_();
  }
}

std::function<void()> ShowRequests::show() const {
  std::lock_guard lock(mutex_);
  return show_;
}

void ShowRequests::on_ready(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

InstanceClaim::InstanceClaim(int lock, int listening, int wake,
                             std::shared_ptr<ShowRequests> requests,
                             std::chrono::milliseconds limit)
    : lock_(lock), listening_(listening), wake_(wake), requests_(std::move(requests)) {
  if (listening_ < 0) {
    return;
  }
  requests_->on_ready([wake] {
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake, &one, sizeof(one)));
  });
  answering_ = std::thread([this, limit] { answer(limit); });
}

InstanceClaim::~InstanceClaim() {
  if (answering_.joinable()) {
    requests_->on_ready({});
    stopping_ = true;
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_, &one, sizeof(one)));
    answering_.join();
  }
  for (const int fd : {listening_, wake_, lock_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// Serves every later start's connection beside the others, each for at most `limit`, until the
// claim is dropped.
void InstanceClaim::answer(std::chrono::milliseconds limit) {
  std::vector<Asker> askers;
  std::vector<pollfd> polled;
  while (!stopping_) {
    const auto now = Clock::now();
    polled = {{listening_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int timeout = -1;
    for (const Asker& asker : askers) {
      polled.push_back({asker.connection.get(), POLLIN | POLLRDHUP, 0});
      const int left = milliseconds_until(asker.deadline, now);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      return;
    }
    if (polled[1].revents != 0) {
      std::uint64_t count = 0;
      static_cast<void>(::read(wake_, &count, sizeof(count)));
    }
    const std::function<void()> show = requests_->show();
    std::vector<Asker> going_on;
    for (std::size_t i = 0; i < askers.size(); ++i) {
      if (polled[i + 2].revents == 0 || serve(askers[i], show)) {
        going_on.push_back(std::move(askers[i]));
      }
    }
    askers = std::move(going_on);
    if ((polled[0].revents & POLLIN) != 0) {
      while (true) {
        Descriptor accepted(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.get() < 0) {
          break;
        }
        if (same_user(accepted.get())) {
          askers.push_back({.connection = std::move(accepted),
                            .deadline = Clock::now() + limit,
                            .stage = Asker::Stage::Asking,
                            .received = {}});
        }
      }
    }
    // The helper can show itself: every asker that waits is answered, and one that has gone
    // is dropped.
    const auto after = Clock::now();
    std::erase_if(askers, [&](Asker& asker) {
      if (asker.deadline <= after) {
        // A confirmation sent in time and not read yet still counts.
        if (asker.stage == Asker::Stage::Answered) {
          serve(asker, show);
        }
        return true;
      }
      if (asker.stage == Asker::Stage::Asked) {
        // Still starting: the asker is told to wait longer, and so is held longer.
        if (!show && !send_all(asker.connection.get(), kStartingAnswer)) {
          return true;
        }
        asker.stage = Asker::Stage::Waiting;
        asker.deadline += show ? Clock::duration::zero() : Clock::duration(kStartingLimit);
      }
      if (asker.stage == Asker::Stage::Waiting && show) {
        if (!send_all(asker.connection.get(), kShowAnswer)) {
          return true;
        }
        asker.stage = Asker::Stage::Answered;
      }
      return false;
    });
  }
}

InstanceStart claim_instance(const std::filesystem::path& data_dir,
                             std::chrono::milliseconds limit) {
  InstanceStart start;
  std::error_code made;
  std::filesystem::create_directories(data_dir, made);
  if (made) {
    write_error_line(kNoClaim, "cannot make ", data_dir.string(), ": ", made.message());
    return start;
  }
  const auto lock_path = data_dir / kLockFileName;
  Descriptor lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (lock.get() < 0) {
    write_error_line(kNoClaim, "cannot open ", lock_path.string(), ": ", errno_text(errno));
    return start;
  }
  const auto deadline = Clock::now() + limit;
  while (true) {
    int locked = 0;
    while ((locked = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) {
      start.claim = hold(std::move(lock), start.requests, limit);
      return start;
    }
    if (errno != EWOULDBLOCK) {
      write_error_line(kNoClaim, "cannot lock ", lock_path.string(), ": ", errno_text(errno));
      return start;
    }
    // Taken. The holder may still be before its socket, or (when the lock is free again on the
    // next round) have ended meanwhile.
    if (auto connection = reach_holder(lock.get())) {
      start.runs = false;
      write_error_line(ask_to_show(connection->get(), deadline) ? kHandedOver
                                                                : kHandoverUnanswered);
      return start;
    }
    if (Clock::now() >= deadline) {
      start.runs = false;
      write_error_line(kHandoverUnanswered);
      return start;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace tavrinel
