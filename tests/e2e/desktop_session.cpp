/*
 * Brings up an X server and then a session bus for one test home, and runs programs against the
 * pair. Each server is launched, its first output line is read as its display number or address,
 * and only then does the session take over the process. A failure at either server returns an
 * error and drops the half-built session with what it already owns. The environment for programs
 * is built from the values stored on the way.
 */
#include "tests/e2e/desktop_session.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tavrinel::test {

Result<std::unique_ptr<DesktopSession>> DesktopSession::start(const TempHome& home) {
  auto session = std::make_unique<DesktopSession>(Started{});
  session->home_environment_ = home.environment();
  session->runtime_dir_ = (home.path() / "runtime").string();
  std::filesystem::create_directories(session->runtime_dir_);
  ::chmod(session->runtime_dir_.c_str(), 0700);

  // With -displayfd 1 the server picks a free display and writes its number to standard output
  // once it is ready, so reading that line also serves as the wait for start-up.
  auto xvfb = ChildProcess::start(
      {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  if (!xvfb) {
    return make_error("Xvfb: " + xvfb.error().message);
  }
  auto number = next_line(**xvfb);
  if (!number || number->empty()) {
    return make_error("Xvfb did not start: " +
                      (number ? (*xvfb)->report() : number.error().message));
  }
  // A printed "99" becomes the display name ":99".
  session->display_ = ":" + *number;
  session->xvfb_ = std::move(*xvfb);

  // unix:dir= lets the daemon choose the socket's name in this folder, so the address is known
  // only from what --print-address=1 prints.
  const auto bus_folder = home.path() / "bus";
  std::filesystem::create_directories(bus_folder);
  const auto config = home.path() / "session-bus.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << bus_folder.string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  auto bus = ChildProcess::start(
      {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
  if (!bus) {
    return make_error("dbus-daemon: " + bus.error().message);
  }
  auto address = next_line(**bus);
  if (!address || address->empty()) {
    return make_error("dbus-daemon did not start: " +
                      (address ? (*bus)->report() : address.error().message));
  }
  session->bus_address_ = *address;
  session->bus_ = std::move(*bus);
  return session;
}

std::vector<std::string> DesktopSession::environment() const {
  std::vector<std::string> env = home_environment_;
  env.push_back("DISPLAY=" + display_);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_);
  // No accessibility bus on the private session; GTK would wait for one.
  env.push_back("GTK_A11Y=none");
  env.push_back("NO_AT_BRIDGE=1");
  if (!web_sandbox_works()) {
    env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  }
  return env;
}

Result<std::string> DesktopSession::run(const std::vector<std::string>& argv) const {
  auto child = ChildProcess::start(argv, environment());
  if (!child) {
    return child.error();
  }
  (*child)->leave_out_of_failure_report();
  // Stays empty when the program ends without printing a line, which still counts as success if
  // its status is 0.
  std::string first;
  if (auto line = (*child)->read_line()) {
    first = *line;
  }
  const auto status = (*child)->wait();
  // A missing status also compares unequal to 0, so both failures land here and the message tells
  // them apart.
  if (status != 0) {
    return make_error(status ? (*child)->report() : argv[0] + " did not end");
  }
  return first;
}

bool DesktopSession::web_sandbox_works() {
  // The static makes the probe run once per process; later calls reuse its answer.
  static const bool works = [] {
    auto probe = ChildProcess::start(
        {"bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true"});
    if (probe) {
      (*probe)->leave_out_of_failure_report();
    }
    return probe && (*probe)->wait() == 0;
  }();
  return works;
}

}  // namespace tavrinel::test
