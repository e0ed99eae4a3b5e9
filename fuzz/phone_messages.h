#pragma once

// The phone's messages written back as JSON objects, for the round trips of the fuzz targets: a
// message read, written again and read once more must come back the same.

#include <nlohmann/json.hpp>

#include "src/messages.h"

namespace tavrinel::fuzz {

nlohmann::json plain_json(const Plain& plain);
nlohmann::json command_json(const Command& command);
nlohmann::json phone_hello_json(const PhoneHello& hello);

}  // namespace tavrinel::fuzz
