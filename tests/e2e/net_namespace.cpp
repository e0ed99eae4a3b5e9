/*
 * Builds two network namespaces and the veth link between them by running the `ip` command.
 * `create` adds the namespaces first, then works through a list of link and address steps, and
 * stops at the first one that fails. The half-built object then goes out of scope, and its
 * destructor deletes whichever namespaces had been added. `in_server` and `in_client` run nothing
 * themselves: they put a prefix before a command line, which works only while the object lives.
 */
#include "tests/e2e/net_namespace.h"

#include <unistd.h>

#include <atomic>

#include "tests/e2e/child_process.h"

namespace tavrinel::test {
namespace {

std::atomic<unsigned> made_so_far{0};

Result<void> ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandOutcome outcome = run_command(argv);
  if (outcome.status != 0) {
    std::string line;
    for (const auto& a : argv)
      line += a + " ";
    return make_error(line + "failed: " + outcome.error_text);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<NamespacePair>> NamespacePair::create(
    std::span<const LinkAddresses> addresses) {
  // The pid keeps test processes apart and the counter keeps pairs within one process apart. With
  // a seven-digit pid the counter has four digits left: "tvs1234567x9999" is exactly 15
  // characters.
  const std::string tag =
      std::to_string(::getpid()) + "x" + std::to_string(made_so_far.fetch_add(1));
  auto pair = std::make_unique<NamespacePair>(Made{});
  const std::string server = "tv-" + tag + "-server";
  const std::string client = "tv-" + tag + "-client";
  // Interface names are at most 15 characters.
  const std::string server_end = "tvs" + tag;
  const std::string client_end = "tvc" + tag;

  if (auto made = ip({"netns", "add", server}); !made) {
    return made.error();
  }
  // Stored only after the add succeeded, since the destructor takes a non-empty name as a
  // namespace to delete.
  pair->server_ = server;
  if (auto made = ip({"netns", "add", client}); !made) {
    return made.error();
  }
  pair->client_ = client;

  // Order matters: the first step creates both interface ends, which the later steps refer to by
  // name.
  std::vector<std::vector<std::string>> steps = {
      {"-n", server, "link", "add", server_end, "type", "veth", "peer", "name", client_end, "netns",
       client},
      {"-n", server, "link", "set", "lo", "up"},
      {"-n", client, "link", "set", "lo", "up"},
      {"-n", server, "link", "set", server_end, "up"},
      {"-n", client, "link", "set", client_end, "up"},
  };
  for (const auto& a : addresses) {
    steps.push_back({"-n", server, "addr", "add", a.server + "/24", "dev", server_end});
    steps.push_back({"-n", client, "addr", "add", a.client + "/24", "dev", client_end});
  }
  for (const auto& step : steps) {
    if (auto done = ip(step); !done) {
      return done.error();
    }
  }
  return pair;
}

NamespacePair::~NamespacePair() {
  for (const auto& name : {client_, server_}) {
    if (!name.empty()) {
      (void)ip({"netns", "del", name});
    }
  }
}

std::vector<std::string> NamespacePair::in_server(const std::vector<std::string>& argv) const {
  std::vector<std::string> line{"ip", "netns", "exec", server_};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

std::vector<std::string> NamespacePair::in_client(const std::vector<std::string>& argv) const {
  std::vector<std::string> line{"ip", "netns", "exec", client_};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

}  // namespace tavrinel::test
