#pragma once

// One helper per user and data folder. A start first claims its data folder: it holds a lock on
// the file `instance.lock` in that folder for as long as it runs (the kernel lets go of it when
// the process ends, however it ends, so a file left by a crash is no claim). The folder is the
// same for every start of that folder whatever the rest of its environment, and only its user may
// write in it. The holder answers later starts on a local socket with an abstract name (no path
// length limit, no file system that must carry sockets), chosen at random and written into the
// lock file; either end checks that the other runs as the same user. When the folder is taken, a
// start asks the running helper to show itself, as a click on its icon would, says so in one line
// and ends, before it has touched the data folder beyond its lock file, the keyring, the port or
// the tray.
//
// A request is carried out only for a start that still waits for it: the holder answers once it
// can show itself (to a request that comes while it is still starting it says so at once, and
// that start waits on, up to a minute), and shows itself only once the asking start, still there,
// has confirmed the answer it got within its limit. So a start that gave up and said the helper
// did not answer is never followed by a show. Every connection is served at once beside the
// others, and none is held longer than its asker waits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace tavrinel {

inline constexpr std::string_view kHandedOver =
    "Tavrinel Helper is already running; it was asked to show itself";
inline constexpr std::string_view kHandoverUnanswered =
    "Tavrinel Helper is already running but did not answer; it was not started again";
inline constexpr std::string_view kNoClaim = "cannot make sure that only one helper runs: ";
inline constexpr std::string_view kNoHandover = "a second start cannot reach this helper: ";
// How long a second start waits for the running helper's answer, and so the longest the holder
// keeps one connection.
inline constexpr std::chrono::milliseconds kHandoverLimit{2000};
// The lock file in the data folder; it also holds the name of the holder's socket.
inline constexpr std::string_view kLockFileName = "instance.lock";

// How the helper shows itself for later starts. Start-up puts the show in place once the popover
// or the window is; until then requests wait.
class ShowRequests {
 public:
  // The helper can show itself now, with `show` (callable from any thread).
  void ready(std::function<void()> show);
  // The show once start-up put it in place, else empty.
  std::function<void()> show() const;
  // `wake` runs on each `ready`; empty when nobody waits for it any more.
  void on_ready(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::function<void()> show_;
  std::function<void()> wake_;
};

// The claim this process holds: the locked file and the socket that answers later starts, served
// by a thread of its own. Both descriptors are close-on-exec: a program that replaces the holder
// by exec (the restart after an update) takes the claim again as its first step.
class InstanceClaim {
 public:
  // Takes the descriptors. `listening` and `wake` (an event descriptor) are -1 when the claim
  // could not open its socket: it holds the lock all the same, and later starts do not reach it.
  InstanceClaim(int lock, int listening, int wake, std::shared_ptr<ShowRequests> requests,
                std::chrono::milliseconds limit);
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;
  ~InstanceClaim();

 private:
  void answer(std::chrono::milliseconds limit);

  int lock_;
  int listening_;
  int wake_;
  std::shared_ptr<ShowRequests> requests_;
  std::atomic<bool> stopping_ = false;
  std::thread answering_;
};

struct InstanceStart {
  // Whether this process is the helper; false for a start that handed over and must end.
  bool runs = true;
  // The claim, held for the life of the process (empty when none could be made).
  std::unique_ptr<InstanceClaim> claim;
  std::shared_ptr<ShowRequests> requests = std::make_shared<ShowRequests>();
};

// Claims `data_dir` (made when missing), or hands over to the helper that holds it (with its line
// on standard error), waiting at most `limit` for its answer. When no claim can be made at all,
// this start runs as the helper, after a line that says why.
InstanceStart claim_instance(const std::filesystem::path& data_dir,
                             std::chrono::milliseconds limit = kHandoverLimit);

}  // namespace tavrinel
