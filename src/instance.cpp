#include "src/instance.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "src/error_line.h"

namespace tavrinel {

void ShowRequests::request() {
  std::function<void()> show;
  {
    std::lock_guard lock(mutex_);
    if (!show_) {
      waiting_ = true;
      return;
    }
    show = show_;
  }
  show();
}

void ShowRequests::ready(std::function<void()> show) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    show_ = show;
    waiting = std::exchange(waiting_, false);
  }
  if (waiting) {
    show();
  }
}

std::string instance_name(const std::filesystem::path& data_dir) {
  // FNV-1a, 64 bits: stable across builds and versions, unlike std::hash, since a new version
  // must find the place of the old one.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const std::filesystem::path normal = data_dir.lexically_normal();
  for (const unsigned char byte : normal.native()) {
    hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  return std::string("tavrinel-helper-") + hex;
}

InstanceStart claim_instance(platform::InstanceClaims& claims,
                             const std::filesystem::path& data_dir,
                             std::chrono::milliseconds limit) {
  InstanceStart start;
  const std::string name = instance_name(data_dir);
  auto claimed = claims.claim(name, [requests = start.requests] { requests->request(); });
  if (!claimed) {
    write_error_line(kNoClaim, claimed.error().message);
    return start;
  }
  if (*claimed) {
    start.claim = std::move(*claimed);
    return start;
  }
  start.runs = false;
  write_error_line(claims.ask_to_show(name, limit) ? kHandedOver : kHandoverUnanswered);
  return start;
}

}  // namespace tavrinel
