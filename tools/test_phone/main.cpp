// A phone on the command line, to try the phone link by hand or from a test:
//
//   test-phone --phone FILE [--host H] [--port N] [--name NAME] pair CODE
//   test-phone --phone FILE [--host H] [--port N] session
//
// "pair" pairs a new phone with the code that the helper shows; once the user allows it, the
// phone (its key, its device id and the helper's key) is kept in FILE (mode 0600).
// "session" says hello as the phone of FILE and then sends each line of standard input, a JSON
// command such as {"t":"move","dx":10,"dy":0} or {"t":"ping"}, sealed in a box. At the end of
// standard input it sends one last ping of its own and closes the link when that pong comes, so
// that every reply to the commands before it has been printed; it also ends when the helper ends
// the link.
// Every message the helper sends is printed as one JSON line on standard output, boxed ones
// opened. Exit status: 0 when done, 1 when the helper answered with an error or the link failed,
// 2 for a wrong command line.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/atomic_file.h"
#include "src/base64.h"
#include "src/secure.h"
#include "testing/phone_connection.h"
#include "testing/test_phone.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;

constexpr std::string_view kUsage =
    "usage: test-phone --phone FILE [--host H] [--port N] [--name NAME] pair CODE\n"
    "       test-phone --phone FILE [--host H] [--port N] session\n";

// Longer than the helper waits for the user's answer (90 s).
constexpr std::chrono::seconds kAnswerPatience{100};
// No limit worth the name while a session runs: the helper ends idle sessions itself.
constexpr std::chrono::hours kSessionPatience{24};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 47821;
  std::string name = "Test phone";
  std::string phone_file;
  std::string command;
  std::string code;
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if ((a == "--host" || a == "--port" || a == "--name" || a == "--phone") && !has_value) {
      return make_error(a + " needs a value");
    }
    if (a == "--host") {
      options.host = args[++i];
    } else if (a == "--port") {
      const std::string& text = args[++i];
      unsigned long port = 0;
      std::size_t used = 0;
      try {
        port = std::stoul(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != text.size() || port == 0 || port > 65535) {
        return make_error("not a port: " + text);
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (a == "--name") {
      options.name = args[++i];
    } else if (a == "--phone") {
      options.phone_file = args[++i];
    } else {
      words.push_back(a);
    }
  }
  if (options.phone_file.empty()) {
    return make_error("--phone FILE is required");
  }
  if (words.size() == 2 && words[0] == "pair") {
    options.command = "pair";
    options.code = words[1];
  } else if (words.size() == 1 && words[0] == "session") {
    options.command = "session";
  } else {
    return make_error("say pair CODE or session");
  }
  return options;
}

// What a paired phone keeps between runs.
struct SavedPhone {
  std::string name;
  Secret32 secret;
  std::string device_id;
  Key32 helper_public{};
};

Result<void> save_phone(const std::string& path, const SavedPhone& phone) {
  const json saved = {{"name", phone.name},
                      {"secret", base64_encode(phone.secret.span())},
                      {"device_id", phone.device_id},
                      {"helper_pk", base64_encode(phone.helper_public)}};
  const std::string text = saved.dump(2) + "\n";
  return write_file_atomically(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600,
      ModeRule::kExact);
}

Result<SavedPhone> load_phone(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return make_error("cannot read " + path + "; pair first");
  }
  std::stringstream text;
  text << in.rdbuf();
  const json saved = json::parse(text.str(), nullptr, false);
  if (!saved.is_object()) {
    return make_error(path + " is not a saved phone");
  }
  const auto secret = decode_key32(saved.value("secret", ""));
  const auto helper = decode_key32(saved.value("helper_pk", ""));
  const std::string device_id = saved.value("device_id", "");
  if (!secret || !helper || device_id.empty()) {
    return make_error(path + " is not a saved phone");
  }
  SavedPhone phone{saved.value("name", "Test phone"), Secret32(std::span(*secret)), device_id,
                   *helper};
  return phone;
}

void print(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << '\n' << std::flush;
}

int fail(std::string_view why) {
  std::cerr << "test-phone: " << why << '\n';
  return 1;
}

// The next message from the helper, printed as it came; errors once the link has ended.
Result<std::string> next_message(PhoneConnection& link, std::chrono::milliseconds patience) {
  auto text = link.receive(patience);
  if (text) {
    print(*text);
  }
  return text;
}

int pair(const Options& options) {
  SavedPhone saved{options.name, Secret32{}, "", {}};
  system_random(saved.secret.span());
  TestPhone phone(options.name, saved.secret.clone());

  auto link = PhoneConnection::connect(options.host, options.port);
  if (!link) {
    return fail(link.error().message);
  }
  auto& connection = **link;
  const std::chrono::milliseconds quick = std::chrono::seconds(20);

  if (auto sent = connection.send(phone.pake1(options.code)); !sent) {
    return fail(sent.error().message);
  }
  auto pake2 = next_message(connection, quick);
  if (!pake2) {
    return fail(pake2.error().message);
  }
  if (auto checked = phone.read_pake2(*pake2); !checked) {
    // Most likely a wrong code. The phone still answers, so that the helper says so itself.
    std::cerr << "test-phone: " << checked.error().message << '\n';
  }
  if (auto sent = connection.send(phone.pake3()); !sent) {
    return fail(sent.error().message);
  }
  auto waiting = next_message(connection, quick);
  if (!waiting) {
    return fail(waiting.error().message);
  }
  if (auto read = phone.read_waiting(*waiting); !read) {
    return fail(read.error().message);
  }
  auto answer = next_message(connection, kAnswerPatience);
  if (!answer) {
    return fail(answer.error().message);
  }
  auto paired = phone.read_paired(*answer);
  if (!paired) {
    return fail(paired.error().message);
  }
  connection.close();
  saved.device_id = paired->device_id;
  saved.helper_public = paired->public_key;
  if (auto written = save_phone(options.phone_file, saved); !written) {
    return fail(written.error().message);
  }
  return 0;
}

// A command that the helper answers with "pong", in its object or its array form.
bool is_ping(const json& command) {
  return (command.is_object() && command.value("t", json()) == "ping") ||
         (command.is_array() && command.size() == 1 && command[0] == "ping");
}

// Ends the process at once: the command reader may still wait on standard input.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::_Exit(status);
}

int session(const Options& options) {
  auto saved = load_phone(options.phone_file);
  if (!saved) {
    return fail(saved.error().message);
  }
  TestPhone phone(saved->name, saved->secret.clone());
  phone.set_paired(saved->device_id, saved->helper_public);
  std::mutex phone_mutex;  // the two directions share the phone's keys

  auto link = PhoneConnection::connect(options.host, options.port);
  if (!link) {
    return fail(link.error().message);
  }
  auto& connection = **link;
  if (auto sent = connection.send(phone.hello()); !sent) {
    return fail(sent.error().message);
  }
  auto ack = next_message(connection, std::chrono::seconds(20));
  if (!ack) {
    return fail(ack.error().message);
  }
  if (auto keys = phone.read_hello_ack(*ack); !keys) {
    return fail(keys.error().message);
  }

  // Pings sent (the phone's own last one included) and pongs seen; once standard input has
  // ended, the pong that answers the last ping closes the link.
  int pings_sent = 0;
  int pongs_seen = 0;
  bool input_ended = false;
  const json ping = {{"t", "ping"}};

  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        continue;
      }
      const json command = json::parse(line, nullptr, false);
      if (command.is_discarded()) {
        std::cerr << "test-phone: not JSON, not sent: " << line << '\n';
        continue;
      }
      std::string text;
      {
        std::lock_guard lock(phone_mutex);
        text = phone.command(command);
        pings_sent += is_ping(command) ? 1 : 0;
      }
      if (!connection.send(text)) {
        return;
      }
    }
    std::string last;
    {
      std::lock_guard lock(phone_mutex);
      last = phone.command(ping);
      ++pings_sent;
      input_ended = true;
    }
    (void)connection.send(last);
  });
  commands.detach();

  for (;;) {
    auto text = connection.receive(kSessionPatience);
    if (!text) {
      std::cerr << "test-phone: " << text.error().message << '\n';
      finish(0);
    }
    const json message = json::parse(*text, nullptr, false);
    if (message.is_object() && message.value("t", "") == "x") {
      std::lock_guard lock(phone_mutex);
      auto inner = phone.open(*text);
      if (!inner) {
        finish(fail(inner.error().message));
      }
      if (inner->value("t", "") == "pong" && ++pongs_seen >= pings_sent && input_ended) {
        connection.close();
        finish(0);
      }
      print(inner->dump());
    } else {
      print(*text);
      if (message.is_object() && message.value("t", "") == "error") {
        finish(1);
      }
    }
  }
}

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "test-phone: " << options.error().message << '\n' << kUsage;
    return 2;
  }
  return options->command == "pair" ? pair(*options) : session(*options);
}

}  // namespace
}  // namespace tavrinel::test

int main(int argc, char** argv) {
  return tavrinel::test::run(argc, argv);
}
