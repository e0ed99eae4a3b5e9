/*
 * Makes one network namespace with the `ip` command and offers two ways into it: a command prefix
 * from `inside`, or a thread that `run_inside` moves there. All of this hangs on `name_`, which
 * `create` sets once the namespace exists and which the destructor uses to delete it.
 */
#include "tests/e2e/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/e2e/child_process.h"

namespace tavrinel::test {
namespace {

std::atomic<unsigned> made_so_far{0};

Result<void> run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandOutcome outcome = run_command(argv);
  if (outcome.status != 0) {
    std::string line;
    for (const auto& a : argv) {
      line += a + " ";
    }
    return make_error(line + "failed: " + outcome.error_text);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<NetworkNamespace>> NetworkNamespace::create() {
  const std::string name =
      "tv-" + std::to_string(::getpid()) + "n" + std::to_string(made_so_far.fetch_add(1));
  auto made = std::make_unique<NetworkNamespace>(Made{});
  if (auto added = run_ip({"netns", "add", name}); !added) {
    return added.error();
  }
  // Must come before the loopback step, because the member `ip` reads `name_`. From here on, a
  // failed step also makes the destructor delete the namespace.
  made->name_ = name;
  if (auto up = made->ip({"link", "set", "lo", "up"}); !up) {
    return up.error();
  }
  return made;
}

NetworkNamespace::~NetworkNamespace() {
  if (!name_.empty()) {
    (void)run_ip({"netns", "del", name_});
  }
}

Result<void> NetworkNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  return run_ip(all);
}

std::vector<std::string> NetworkNamespace::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> line{"ip", "netns", "exec", name_};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

// The result tells only whether the thread entered the namespace; `job` has to report its own
// failures through what it captures. An exception leaving `job` would end the whole process, as it
// would escape the thread.
Result<void> NetworkNamespace::run_inside(const std::function<void()>& job) const {
  const std::string path = "/run/netns/" + name_;
  Result<void> outcome;
  // setns applies to the calling thread only, so the test's other threads stay where they are.
  std::thread worker([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      outcome = make_error("open " + path + ": " + std::strerror(errno));
      return;
    }
    const int entered = ::setns(fd, CLONE_NEWNET);
    // Saved at once, because `close` may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    if (entered != 0) {
      outcome = make_error("setns " + path + ": " + std::strerror(error));
      return;
    }
    job();
  });
  // After the join, `outcome` can be read without a lock, and the references the worker captured
  // are no longer in use.
  worker.join();
  return outcome;
}

}  // namespace tavrinel::test
