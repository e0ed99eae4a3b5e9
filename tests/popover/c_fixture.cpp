/*
 * Puts the popover module on fake services and lets a C program steer and read them through plain
 * functions. The fakes sit in one global set that shares ownership with what the module receives,
 * so a hook can change or inspect them after they were handed over. fixture_install must come
 * first, because the hooks that touch the fakes use the pointers unchecked. The model and popover
 * hooks ask the module itself, and the press hooks send events as the views would.
 */
#include "tests/popover/c_fixture.h"

#include "platform/bundle_info/fake_bundle_info.h"
#include "platform/login_item/fake_login_item.h"
#include "platform/notifications/fake_notification_center.h"
#include "platform/os_version/fake_os_version.h"
#include "popover/events.h"
#include "popover/module.h"
#include "tests/popover/recording_face.h"

#include <algorithm>

using namespace tavrinel;
using namespace tavrinel::popover;

namespace {

struct Fakes {
  std::shared_ptr<platform::FakeOsVersionSource> os;
  std::shared_ptr<platform::FakeLoginItemService> login;
  std::shared_ptr<platform::FakeNotificationCenter> notifications;
  std::shared_ptr<platform::FakeBundleInfoSource> bundle;
  std::shared_ptr<FaceLog> faces;
};

Fakes g_fakes;
std::string g_title;

// Hands over the set as it is now, so it has to run again whenever a pointer in g_fakes is
// replaced.
void install() {
  use_services({g_fakes.os, g_fakes.login, g_fakes.notifications, g_fakes.bundle,
                recording_faces(g_fakes.faces)});
}

}  // namespace

extern "C" {

void fixture_install(int os_major) {
  // The module is reset before the new fakes go in, so each install starts without the popover of
  // the previous one.
  reset_module();
  g_fakes.os = std::make_shared<platform::FakeOsVersionSource>(platform::OsVersion{os_major, 0, 0});
  g_fakes.login = std::make_shared<platform::FakeLoginItemService>();
  g_fakes.notifications = std::make_shared<platform::FakeNotificationCenter>();
  g_fakes.bundle = std::make_shared<platform::FakeBundleInfoSource>(
      platform::BundleInfo{true, "com.wobrane.tavrinel.helper"});
  g_fakes.faces = std::make_shared<FaceLog>();
  install();
}

void fixture_set_login_status(int status) {
  g_fakes.login->set_status(static_cast<platform::LoginItemStatus>(status));
  // Only status 2 waits for approval; any other value clears the flag again.
  g_fakes.login->set_needs_approval(status == 2);
}

bool fixture_settings_opened(void) {
  const auto& calls = g_fakes.login->calls();
  return std::find(calls.begin(), calls.end(),
                   platform::FakeLoginItemService::Call::OpenSettings) != calls.end();
}

void fixture_set_bundle(bool application_bundle, const char* identifier) {
  platform::BundleInfo info{application_bundle, std::nullopt};
  if (identifier != nullptr) {
    info.identifier = identifier;
  }
  // Only the bundle fake is replaced. The notification fake stays, so the count of posted
  // notifications carries on across this call.
  g_fakes.bundle = std::make_shared<platform::FakeBundleInfoSource>(info);
  install();
}

void fixture_set_notification_server(bool answers) {
  g_fakes.notifications->set_server_answers(answers);
}

int fixture_notifications_posted(void) {
  return static_cast<int>(g_fakes.notifications->posted().size());
}

const char* fixture_last_notification_title(void) {
  auto posted = g_fakes.notifications->posted();
  // Copied to a global because the local list ends with this function; the pointer returned holds
  // until the next call.
  g_title = posted.empty() ? "" : posted.back().title;
  return g_title.c_str();
}

bool fixture_popover_exists(void) {
  return shared_popover() != nullptr;
}
int fixture_faces_made(void) {
  return g_fakes.faces->made;
}
int fixture_face_shows(void) {
  return g_fakes.faces->shows;
}
int fixture_icon_width(void) {
  return g_fakes.faces->last_icon.width;
}

const char* fixture_model_name(void) {
  Popover* popover = shared_popover();
  // NULL stands for both cases: no popover, and a popover that has no snapshot yet.
  if (popover == nullptr || !popover->model().s()) {
    return nullptr;
  }
  // The name is not copied here, unlike the title, so use it before the next update.
  return popover->model().s()->name.c_str();
}

bool fixture_model_has_qr(void) {
  Popover* popover = shared_popover();
  return popover != nullptr && popover->model().qr().has_value();
}

void fixture_press_allow(const char* id) {
  send_answer(id, true);
}
void fixture_flip_wifi(bool on) {
  send_switch_event(SwitchAction::Wifi, on);
}

}  // extern "C"
