/*
 * Runs Xvfb as a child process: start() returns a server only once its display number has been
 * read, and the destructor and crash() both signal the child and then wait for it.
 */
#include "tests/e2e/xvfb.h"

#include <csignal>
#include <vector>

namespace tavrinel::test {

std::unique_ptr<Xvfb> Xvfb::start(const std::string& display) {
  std::vector<std::string> args{"Xvfb", "-displayfd", "1", "-noreset",   "-nolisten",
                                "tcp",  "-screen",    "0", "1280x800x24"};
  if (!display.empty()) {
    // Goes right after the program name, giving "Xvfb :N -displayfd 1 ...".
    args.insert(args.begin() + 1, display);
  }
  auto started = ChildProcess::start(args);
  if (!started) {
    return nullptr;
  }
  auto server = std::unique_ptr<Xvfb>(new Xvfb(std::move(*started)));
  // The server is ready when it writes its number.
  const auto number = next_line(*server->server_);
  if (!number || number->empty()) {
    return nullptr;
  }
  server->display_ = ":" + *number;
  return server;
}

Xvfb::~Xvfb() {
  stop(SIGTERM);
}

void Xvfb::crash() {
  stop(SIGKILL);
}

void Xvfb::stop(int signal) {
  server_->signal(signal);
  server_->wait();
}

}  // namespace tavrinel::test
