// A shell with the test's own pages (tests/platform/web_pages), for the web view tests: the page
// probes the script object, the grants, the content-security policy and the navigation lock,
// and reports each finding through the command "report", printed here as one JSON line.
// "done" ends the program with status 0. It restarts itself once first, as an update would.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/restarter/exec_restarter.h"
#include "platform/shell/gtk_shell.h"

std::span<const tavrinel::platform::EmbeddedFile> tavrinel_probe_pages();

namespace {

void report(const char* name, const nlohmann::json& value) {
  std::cout << nlohmann::json{{"name", name}, {"value", value}}.dump() << std::endl;
}

}  // namespace

int main() {
  using namespace tavrinel::platform;
  // The first run opens a listening socket and restarts; the second run checks that the socket
  // did not survive the restart (every descriptor is closed on exec), then probes the page.
  const bool restarted = std::getenv("PROBE_RESTARTED") != nullptr;
  if (!restarted) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(listener, 1);
    ::setenv("PROBE_LISTENER", std::to_string(listener).c_str(), 1);
    ::setenv("PROBE_RESTARTED", "1", 1);
  } else {
    const int listener = std::atoi(std::getenv("PROBE_LISTENER"));
    report("listener_closed_by_restart", ::fcntl(listener, F_GETFD) == -1 && errno == EBADF);
  }
  ShellConfig config{
      .product_name = "Probe",
      .binary_name = "web-view-probe",
      .version = "1.0.0",
      .identifier = "com.wobrane.tavrinel.probe",
      .authors = "",
      .description = "",
      .windows = {WindowConfig{.label = "main",
                               .page = "index.html",
                               .title = "Probe",
                               .width = 360,
                               .height = 200,
                               .visible = true}},
      .front_end = tavrinel_probe_pages(),
      .updater_pubkey = "",
      .updater_install_mode = "",
      .grants = {{"plugin:window|is_visible", {"main"}}},
  };
  ShellBuilder builder;
  std::shared_ptr<Shell> running;
  // The main thread's jobs: at once on the main thread, in order from another thread.
  builder.setup([&running, restarted](std::shared_ptr<Shell> shell) -> tavrinel::Result<void> {
    running = shell;
    if (!restarted) {
      report("restarting", true);
      auto restarter = ExecRestarter::for_this_process();
      if (!restarter) {
        return restarter.error();
      }
      return restarter->restart();
    }
    bool ran = false;
    shell->run_on_main([&ran] { ran = true; });
    report("run_on_main_at_once", ran);
    std::thread([shell] {
      auto order = std::make_shared<std::vector<int>>();
      for (int i = 0; i < 100; ++i) {
        shell->run_on_main([order, i] { order->push_back(i); });
      }
      shell->run_on_main([order] {
        bool in_order = order->size() == 100;
        for (int i = 0; in_order && i < 100; ++i) {
          in_order = (*order)[i] == i;
        }
        report("run_on_main_posted_in_order", in_order);
      });
    }).detach();
    return {};
  });
  builder.invoke_handler([&running](Invocation call) {
    if (call.command == "echo") {
      call.reply(true, call.args_json);
    } else if (call.command == "report") {
      std::cout << call.args_json << std::endl;
      call.reply(true, "null");
    } else if (call.command == "done") {
      call.reply(true, "null");
      running->exit(0);
    } else {
      call.reply(false, "unknown command " + call.command);
    }
  });
  auto ran = run_gtk_shell(std::move(builder), ShellContext{std::move(config)});
  std::cerr << "web-view-probe: " << ran.error().message << '\n';
  return 1;
}
