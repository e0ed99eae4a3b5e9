#pragma once

#include <memory>

#include "platform/dns_sd/fake_dns_sd_responder.h"
#include "platform/shell/shell.h"

namespace tavrinel {

// Registers the record of the computer "Studio" on port 47821 as managed state.
void manage_fake_discovery(platform::Shell& app,
                           std::shared_ptr<platform::FakeDnsSdResponder::Log> log);

}  // namespace tavrinel
