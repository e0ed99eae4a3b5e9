// A loopback test server for the window's page: it serves the embedded front end under the
// shell's content-security policy and answers the page's calls with the real command router over
// the real pairing state, update state and Bluetooth LE control queue. The shell around them is
// the fake one (it records window changes and the exit status). The page's script object is the
// shell's own, with this run's call key; only its message handler is replaced by one that posts
// the same message to /invoke, which GET /__test/init.js provides for the browser to install at
// document start. Routes under /__test/ let the test set the state the page should show.
//
// Usage: ui-test-server <data folder>; prints "port <n>" once it listens on 127.0.0.1.
// A `quit` from the page ends this process with the status the router asked for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http/fake_http_client.h"
#include "platform/shell/embedded_files.h"
#include "platform/shell/fake_shell.h"
#include "platform/shell/web_view.h"
#include "src/accessibility.h"
#include "src/commands.h"
#include "src/device_file_writer.h"
#include "src/pairing.h"
#include "src/runtime/runtime.h"
#include "src/shell_config.h"
#include "src/site.h"
#include "src/startup.h"
#include "src/updates.h"

namespace tavrinel {
namespace {

using nlohmann::json;

class TestAccessibility final : public platform::AccessibilityPlatform {
 public:
  bool is_trusted() override { return trusted.load(); }
  void prompt() override { ++prompts; }
  void open_settings(std::string_view address) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(address);
  }
  std::atomic<bool> trusted{true};
  std::atomic<int> prompts{0};
  std::mutex mutex;
  std::vector<std::string> opened;
};

struct World {
  rt::Runtime runtime;
  std::shared_ptr<platform::FakeShell> shell;
  platform::FakeWindow* window = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Updates> updates;
  std::shared_ptr<IdentityState> identity;
  std::shared_ptr<ListenerState> listener;
  std::shared_ptr<TestAccessibility> access;
  RouterServices services;
  std::string key = platform::new_call_key();
  // The page's calls run one at a time, as on the shell's main thread.
  std::mutex main;
  // The shell delivers a page's calls in the order the page made them; the browser's fetches may
  // reach this server in any order, so each carries its document and its number, and a call
  // waits for the ones its document made before it.
  std::condition_variable called;
  std::map<std::string, long long> next_call;
  bool network = true;
  int hidden = 0;
  bool autostart = false;
  std::vector<rt::OneshotReceiver<bool>> waiting;
};

World* g_world = nullptr;

std::string http_response(int status, std::string_view type, const std::string& body) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
      "\r\nContent-Type: " + std::string(type) +
      "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nContent-Security-Policy: " + std::string(platform::kContentSecurityPolicy) +
      "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store"
      "\r\nConnection: close\r\n\r\n";
  return head + body;
}

// The shell's own commands that the page uses: hide its window and the login item.
json shell_command(World& w, const std::string& cmd) {
  if (cmd == "plugin:window|hide") {
    ++w.hidden;
    static_cast<void>(w.window->hide());
    return {{"ok", true}, {"value", nullptr}};
  }
  if (cmd == "plugin:autostart|is_enabled") {
    return {{"ok", true}, {"value", w.autostart}};
  }
  if (cmd == "plugin:autostart|enable" || cmd == "plugin:autostart|disable") {
    w.autostart = cmd.ends_with("enable");
    return {{"ok", true}, {"value", nullptr}};
  }
  return {{"ok", false}, {"error", cmd + " is not available on this platform"}};
}

// Waits, with the main lock held, until every call that the document made before call `number`
// has been dispatched. A call that never arrives (a fetch the browser dropped) holds the later
// ones back for at most 10 s.
void wait_for_turn(World& w, std::unique_lock<std::mutex>& lock, const std::string& document,
                   long long number) {
  w.called.wait_for(lock, std::chrono::seconds(10),
                    [&] { return w.next_call[document] >= number; });
}

void took_turn(World& w, const std::string& document, long long number) {
  auto& next = w.next_call[document];
  next = std::max(next, number + 1);
  w.called.notify_all();
}

// One call of the page, answered as the shell answers it.
std::string invoke(World& w, const std::string& body, const std::string& document,
                   long long number) {
  std::unique_lock lock(w.main);
  wait_for_turn(w, lock, document, number);
  took_turn(w, document, number);
  const json message = json::parse(body, nullptr, false);
  if (!message.is_object() || !message.contains("key") || !message["key"].is_string() ||
      message["key"] != w.key) {
    return json{{"dropped", true}}.dump();
  }
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    return json{{"ok", false}, {"error", "a call names its command"}}.dump();
  }
  const std::string cmd = message["cmd"];
  const std::string args = message.contains("args") ? message["args"].dump() : "{}";
  if (cmd.starts_with("plugin:")) {
    return shell_command(w, cmd).dump();
  }
  auto promise = std::make_shared<std::promise<json>>();
  auto answered = promise->get_future();
  platform::Invocation call{
      .app = w.shell,
      .command = cmd,
      .args_json = args,
      .window = "main",
      .reply =
          [promise](bool ok, std::string text) {
            json out = ok ? json{{"ok", true}, {"value", json::parse(text, nullptr, false)}}
                          : json{{"ok", false}, {"error", text}};
            promise->set_value(std::move(out));
          },
  };
  command_router(w.services)(std::move(call));
  lock.unlock();
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return json{{"ok", false}, {"error", "the command was not answered"}}.dump();
  }
  return answered.get().dump();
}

BleStatus ble_status_of(std::string_view word) {
  for (BleStatus s : {BleStatus::kStarting, BleStatus::kOn, BleStatus::kOff,
                      BleStatus::kUnavailable, BleStatus::kDenied}) {
    if (ble_status_word(s) == word) {
      return s;
    }
  }
  return BleStatus::kStarting;
}

// What the test sets: requests, connections, the radio, the network, updates, the permission.
json control(World& w, const json& op) {
  std::lock_guard lock(w.main);
  const std::string name = op.value("op", "");
  if (name == "add_pending") {
    auto [id, receiver] = w.state->add_pending(op.value("name", ""));
    w.waiting.push_back(std::move(receiver));
    return {{"id", id}};
  }
  if (name == "answers") {
    json out = json::array();
    for (auto& receiver : w.waiting) {
      auto answer = receiver.try_receive();
      out.push_back(answer ? json(*answer) : json(nullptr));
    }
    return out;
  }
  if (name == "connect") {
    // Every connection the page is shown comes from one pretend link.
    static const LinkToken link = w.state->new_link_token();
    if (op.contains("via") && op["via"].is_string()) {
      w.state->set_connection(op.value("id", ""), op["via"].get<std::string>(), link);
    } else {
      w.state->clear_connection(op.value("id", ""), link);
    }
    return nullptr;
  }
  if (name == "ble") {
    w.state->set_ble(op.value("enabled", true), ble_status_of(op.value("status", "on")));
    return nullptr;
  }
  if (name == "network") {
    w.network = op.value("on", true);
    return nullptr;
  }
  if (name == "port_taken") {
    w.listener->port_taken = op.value("taken", true);
    return nullptr;
  }
  if (name == "identity") {
    w.identity->known = op.value("known", true);
    // The names of phones paired with an identity used before, as after a change of identity.
    std::vector<Device> before;
    for (const auto& phone : op.value("must_pair_again", nlohmann::json::array())) {
      before.push_back(Device{"", phone.get<std::string>(), "", 0});
    }
    w.identity->set_must_pair_again(std::move(before));
    return nullptr;
  }
  if (name == "access") {
    w.access->trusted = op.value("granted", true);
    accessibility().reset_accessibility_cache();
    return nullptr;
  }
  if (name == "update") {
    if (op.contains("version")) {
      UpdateRecord record;
      record.version = op["version"];
      record.current_version = w.shell->config().version;
      record.url = "https://updates.invalid/pkg.tar.gz";
      w.updates->set_found(record);
    } else {
      w.updates->set_found(std::nullopt);
    }
    if (op.value("installing", false)) {
      w.updates->begin_installing();
    } else {
      w.updates->end_installing();
    }
    return nullptr;
  }
  if (name == "update_check") {
    const std::string s = op.value("state", "none");
    const auto state = s == "checking" ? UpdateCheckState::Checking
                       : s == "latest" ? UpdateCheckState::Latest
                       : s == "failed" ? UpdateCheckState::Failed
                                       : UpdateCheckState::None;
    std::optional<WallTime> at;
    if (state != UpdateCheckState::None) {
      at = std::chrono::system_clock::now() - std::chrono::seconds(op.value("age", 0));
    }
    w.updates->set_check(UpdateCheck{state, at});
    return nullptr;
  }
  if (name == "pair_link") {
    auto info = w.shell->try_state<ServerInfo>();
    return build_pair_link(w.state.get(), PairLinkServer{info->name, info->port});
  }
  if (name == "code") {
    return w.state->current_code();
  }
  if (name == "shell") {
    std::lock_guard access_lock(w.access->mutex);
    return {{"log", w.shell->log()},         {"hidden", w.hidden},
            {"autostart", w.autostart},      {"prompts", w.access->prompts.load()},
            {"opened", w.access->opened},    {"apps", w.state->apps_enabled()},
            {"enabled", w.state->enabled()}, {"devices", w.state->devices().size()}};
  }
  return {{"error", "unknown op " + name}};
}

// The shell's message handler replaced by a POST of the same message; then the shell's own
// script object.
std::string init_script(const World& w) {
  const std::string handler(platform::kMessageHandlerName);
  return "(() => {\n"
         "  const doc = String(Math.random()).slice(2);\n"
         "  let number = 0;\n"
         "  const post = (message) => fetch(`/invoke?document=${doc}&call=${number++}`,\n"
         "                                  {method: 'POST', body: JSON.stringify(message)})\n"
         "      .then((r) => r.json()).then((b) => {\n"
         "        if (b.dropped) return new Promise(() => {});\n"
         "        if (b.ok) return b.value;\n"
         "        throw b.error;\n"
         "      });\n"
         "  Object.defineProperty(window, 'webkit', {value: {messageHandlers: {" +
         handler +
         ": {postMessage: post}}}});\n"
         "})();\n" +
         platform::script_object_source(w.key, "main");
}

void serve(World& w, int fd) {
  std::string request;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
    header_end = request.find("\r\n\r\n");
  }
  std::size_t length = 0;
  const auto lower_head = [&] {
    std::string head = request.substr(0, header_end);
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head;
  }();
  if (auto at = lower_head.find("content-length:"); at != std::string::npos) {
    length = std::strtoul(lower_head.c_str() + at + 15, nullptr, 10);
  }
  while (request.size() < header_end + 4 + length) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string body = request.substr(header_end + 4);
  const auto first_space = request.find(' ');
  const std::string method = request.substr(0, first_space);
  std::string path =
      request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
  std::string response;
  if (method == "POST" && path.starts_with("/invoke?")) {
    const auto field = [&](std::string_view name) {
      const auto at = path.find(name);
      return at == std::string::npos
                 ? std::string()
                 : path.substr(at + name.size(), path.find('&', at) - at - name.size());
    };
    response = http_response(
        200, "application/json",
        invoke(w, body, field("document="), std::strtoll(field("call=").c_str(), nullptr, 10)));
  } else if (method == "POST" && path == "/__test/control") {
    response = http_response(200, "application/json",
                             control(w, json::parse(body, nullptr, false)).dump());
  } else if (method == "GET" && path == "/__test/init.js") {
    response = http_response(200, "text/javascript", init_script(w));
  } else if (method == "GET") {
    if (path == "/") {
      path = "/index.html";
    }
    auto file = platform::read_embedded_file(tavrinel_embedded_front_end(), path);
    response = file ? http_response(200, platform::mime_type_of(path), *file)
                    : http_response(404, "text/plain", file.error().message);
  } else {
    response = http_response(405, "text/plain", "method not allowed");
  }
  for (std::size_t sent = 0; sent < response.size();) {
    const ssize_t n = write(fd, response.data() + sent, response.size() - sent);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
  std::lock_guard lock(w.main);
  if (w.shell->exit_status) {
    // As the helper's quit: the paired phones still waiting to be saved are written first.
    flush_device_saves();
    std::cout.flush();
    std::_Exit(*w.shell->exit_status);
  }
}

int run(const std::filesystem::path& folder) {
  static World w;
  g_world = &w;
  platform::ShellConfig config;
  config.version = "0.1.0";
  w.shell = std::make_shared<platform::FakeShell>(config);
  w.window = &w.shell->add_window("main");
  w.window->position = {{3000, 80}};
  w.window->size = {720, 1240};
  w.access = std::make_shared<TestAccessibility>();
  install_accessibility(std::make_shared<Accessibility>(w.access));
  w.state = std::make_shared<AppState>(folder / kDeviceFileName, load_devices(folder));
  w.shell->manage(w.state);
  w.shell->manage(std::make_shared<ServerInfo>(ServerInfo{"Studio", "127.0.0.1", kListenPort}));
  w.updates = std::make_shared<Updates>();
  w.shell->manage(w.updates);
  w.identity = std::make_shared<IdentityState>();
  w.identity->known = true;
  w.shell->manage(w.identity);
  w.listener = std::make_shared<ListenerState>();
  w.shell->manage(w.listener);
  auto context = std::make_shared<UpdateContext>();
  context->updates = w.updates;
  context->settings = updater_settings_for_this_system("", "0.1.0");
  auto http = std::make_shared<platform::FakeHttpClient>();
  http->fail_with("offline (test server)");
  context->services.http = http;
  // Not https: every check fails at once, without a transfer.
  context->site_url = [] { return std::string("http://updates.invalid"); };
  context->runtime = &w.runtime;
  w.shell->manage(context);
  // The Bluetooth LE service's part: take each value and report the radio on or off.
  auto [sender, receiver] = rt::channel<bool>(kBleControlCapacity);
  w.shell->manage(std::make_shared<BleControl>(BleControl{std::move(sender)}));
  std::thread([receiver = std::move(receiver)]() mutable {
    while (auto on = receiver.receive_blocking()) {
      g_world->state->set_ble(*on, *on ? BleStatus::kOn : BleStatus::kOff);
    }
  }).detach();
  w.services.spawn = [](rt::Task<void> task) { g_world->runtime.spawn(std::move(task)); };
  w.services.status = system_status_sources();
  w.services.status.interfaces = [] {
    return g_world->network ? std::vector<platform::InterfaceEntry>{{"wlan0", {192, 168, 1, 20}}}
                            : std::vector<platform::InterfaceEntry>{};
  };

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("ui-test-server: listen");
    return 1;
  }
  std::cout << "port " << ntohs(address.sin_port) << std::endl;
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    std::thread([fd] { serve(*g_world, fd); }).detach();
  }
}

}  // namespace
}  // namespace tavrinel

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ui-test-server <data folder>\n";
    return 2;
  }
  return tavrinel::run(argv[1]);
}
