// Stands for the helper in DNS-SD tests: runs the advertisement's start-up step as the helper
// does, then follows the Wi-Fi switch read from standard input, one word a line ("on", "off").
// It answers each line with "ok" on standard output once the request went to the responder.
//
//   dns-sd-probe --name NAME [--address TEXT]   (the address text defaults to `lan_ipv4`)

#include <iostream>
#include <string>
#include <string_view>

#include "src/discovery.h"
#include "src/lan.h"
#include "src/pairing.h"

int main(int argc, char** argv) {
  using namespace tavrinel;
  std::string name;
  std::optional<std::string> address;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--name") {
      name = argv[i + 1];
    } else if (flag == "--address") {
      address = argv[i + 1];
    } else {
      std::cerr << "unknown argument " << flag << "\n";
      return 2;
    }
  }
  AppStateOptions options;
  options.save = [](const std::filesystem::path&, std::span<const Device>) { return true; };
  AppState state("/nonexistent/devices.json", {}, options);

  auto discovery = start_discovery(name, address ? *address : lan_ipv4(), 47821);
  std::cout << (discovery ? "advertised" : "unadvertised") << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "on" || line == "off") {
      set_wifi(&state, discovery.get(), line == "on");
      std::cout << "ok" << std::endl;
    }
  }
  return 0;
}
