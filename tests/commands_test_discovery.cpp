// The DNS-SD record that start-up registers, over a fake responder, for the router's test. Kept
// apart from commands_test.cpp because start-up's header still declares a stand-in of its own
// under the same name.

#include "tests/commands_test_discovery.h"

#include "platform/dns_sd/fake_dns_sd_responder.h"
#include "src/discovery.h"

namespace tavrinel {

void manage_fake_discovery(platform::Shell& app,
                           std::shared_ptr<platform::FakeDnsSdResponder::Log> log) {
  auto record = build_service_record("Studio", "", 47821);
  app.manage(std::make_shared<Discovery>(
      *record, std::make_unique<platform::FakeDnsSdResponder>(std::move(log))));
}

}  // namespace tavrinel
