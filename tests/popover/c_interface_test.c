/* The popover's C interface from a program written in C, with a static callback, over fakes of
 * every service. Each failed check prints its line; the exit status counts the failures. */

#include "popover/tavrinel_popover.h"
#include "tests/popover/c_fixture.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Shared by all the test functions and never reset between them; any count above zero makes main
   return 1. */
static int failures = 0;

/* A failed check is counted and the test goes on, so one run can show several failures. The
   do-while makes the macro a single statement that takes a semicolon, also in an if without
   braces. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* What the callback received, copied during the call. */
static char received[8][256];
/* Counts every event, also those past the eighth that are not stored, so a check on the count
   still notices extra ones. It is static, so a test that reads it sets it to 0 first. */
static int received_count = 0;

static void on_event(const char* event) {
  if (received_count < 8) {
    /* Copies at most 255 of the 256 bytes. The array starts zeroed and the last byte is never
       written, so even a cut text stays terminated; strncpy fills the rest of a shorter one with
       zeros, which wipes what an earlier test left there. */
    strncpy(received[received_count], event, sizeof received[0] - 1);
  }
  ++received_count;
}

/* A 2 × 2 PNG, red and opaque. */
static const uint8_t icon_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72,
    0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x84, 0x19, 0x60, 0x0c, 0x00, 0x47, 0xca, 0x07, 0xf9, 0x67, 0x59,
    0x6e, 0xb7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

/* The complete snapshot. Each of the three texts carries its own name, Studio, Other or Minimal,
   so the model's name tells which one was applied last. */
static const char* snapshot =
    "{\"apps_enabled\":true,\"autostart\":false,\"ble_enabled\":true,\"ble_status\":\"on\","
    "\"code\":\"7HQ2ZP\",\"code_ttl\":300,\"devices\":[],\"enabled\":true,\"firewall_ok\":true,"
    "\"input_allowed\":true,\"ip\":\"10.0.0.7\",\"name\":\"Studio\",\"net_status\":\"on\","
    "\"os\":\"macos\",\"pair_link\":\"https://tavrinel.example/tavrinel/p#A\",\"pending\":[],"
    "\"port\":47821,\"secs_left\":287,\"update\":null,\"update_check\":\"idle\","
    "\"version\":\"1.9.3\",\"wifi_enabled\":true}";

/* The same without "port": refused. */
static const char* snapshot_without_port =
    "{\"autostart\":false,\"ble_enabled\":true,\"ble_status\":\"on\",\"code\":\"X\","
    "\"code_ttl\":300,\"devices\":[],\"enabled\":true,\"ip\":\"1\",\"name\":\"Other\","
    "\"net_status\":\"on\",\"pair_link\":\"\",\"pending\":[],\"secs_left\":1,\"version\":\"1\","
    "\"wifi_enabled\":true}";

/* Without the four optional members: applied. */
static const char* snapshot_minimal =
    "{\"autostart\":false,\"ble_enabled\":true,\"ble_status\":\"on\",\"code\":\"X\","
    "\"code_ttl\":300,\"devices\":[],\"enabled\":true,\"ip\":\"1\",\"name\":\"Minimal\","
    "\"net_status\":\"on\",\"pair_link\":\"\",\"pending\":[],\"port\":1,\"secs_left\":1,"
    "\"version\":\"1\",\"wifi_enabled\":true}";

/* On version 12 init reports false and keeps neither popover nor callback, and the later calls
   must do nothing instead of failing. */
static void below_thirteen(void) {
  fixture_install(12);
  received_count = 0;
  CHECK(!tavrinel_popover_init(on_event, icon_png, (intptr_t)sizeof icon_png));
  CHECK(!fixture_popover_exists());
  fixture_flip_wifi(true); /* no callback was kept */
  CHECK(received_count == 0);
  tavrinel_popover_update(snapshot);
  tavrinel_popover_show();
  CHECK(fixture_faces_made() == 0);
  /* The fake reports an enabled login item, so the false that follows comes from the system
     version and not from the status. */
  fixture_set_login_status(1);
  CHECK(!tavrinel_login_item_enabled());
  CHECK(!tavrinel_login_item_set(true));
  /* The notification still works. */
  CHECK(tavrinel_notify("Pixel wants to pair", "Open Tavrinel in the menu bar to allow or deny."));
  CHECK(fixture_notifications_posted() == 1);
}

/* The popover from 13 on: 12 is the fallback, 13, 14 and 26 the popover. */
static void modes(void) {
  const int majors[] = {12, 13, 14, 26};
  size_t i;
  for (i = 0; i < sizeof majors / sizeof majors[0]; ++i) {
    /* A fresh install for each version: without it the popover made for 13 would still be there
       when 14 is tried. */
    fixture_install(majors[i]);
    fixture_set_login_status(1);
    /* The comparison gives 0 or 1, so one line covers both sides: for 12 init must return false,
       for 13 it must return true. */
    CHECK(tavrinel_popover_init(on_event, icon_png, (intptr_t)sizeof icon_png) ==
          (majors[i] >= 13));
    CHECK(fixture_popover_exists() == (majors[i] >= 13));
    CHECK(tavrinel_login_item_enabled() == (majors[i] >= 13));
  }
}

/* A bad icon must not stop the popover: in every row init succeeds, and only the icon's width
   differs. */
static void guards_on_init(void) {
  struct {
    const uint8_t* png;
    intptr_t len;
    /* The width the recording face saw last: 2 for the whole picture, 0 where no icon could be
       made of the pointer and length. */
    int icon_width;
  } rows[] = {
      {icon_png, (intptr_t)sizeof icon_png, 2},
      {NULL, 0, 0},
      {NULL, 755, 0},
      {icon_png, 0, 0},
      {icon_png, -1, 0},
      {icon_png, INTPTR_MIN, 0},
      {icon_png, INTPTR_MAX, 0},
      {icon_png, 10, 0},
  };
  size_t i;
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    /* Also gives an empty face log, so the width read below cannot come from the row before. */
    fixture_install(13);
    CHECK(tavrinel_popover_init(on_event, rows[i].png, rows[i].len));
    CHECK(fixture_popover_exists());
    CHECK(fixture_icon_width() == rows[i].icon_width);
  }
}

static void snapshots_and_events(void) {
  fixture_install(14);
  /* The events are counted from here, through all the updates below, up to the two presses. */
  received_count = 0;
  tavrinel_popover_update(snapshot); /* before init: nothing */
  CHECK(fixture_model_name() == NULL);
  CHECK(tavrinel_popover_init(on_event, icon_png, (intptr_t)sizeof icon_png));
  tavrinel_popover_update(NULL);
  CHECK(fixture_model_name() == NULL);
  tavrinel_popover_update(snapshot);
  /* The NULL test comes first because strcmp must not get NULL; the later checks can leave it out
     once a snapshot is in. */
  CHECK(fixture_model_name() != NULL && strcmp(fixture_model_name(), "Studio") == 0);
  CHECK(fixture_model_has_qr());
  /* Refused as a whole: the model still says Studio, not Other, so nothing of the incomplete text
     was taken over. */
  tavrinel_popover_update(snapshot_without_port);
  CHECK(strcmp(fixture_model_name(), "Studio") == 0);
  /* JSON that breaks off in the middle also leaves the last good snapshot in place. */
  tavrinel_popover_update("{\"name\":");
  CHECK(strcmp(fixture_model_name(), "Studio") == 0);
  tavrinel_popover_update(snapshot_minimal);
  CHECK(strcmp(fixture_model_name(), "Minimal") == 0);

  fixture_press_allow("a1b2c3d4e5f6");
  fixture_flip_wifi(false);
  /* Exactly two: neither init nor any of the updates sent an event of its own. */
  CHECK(received_count == 2);
  /* Looks for single members in the text, so their order does not matter here. */
  CHECK(strstr(received[0], "\"a\":\"answer\"") != NULL);
  CHECK(strstr(received[0], "\"id\":\"a1b2c3d4e5f6\"") != NULL);
  CHECK(strstr(received[0], "\"allow\":true") != NULL);
  CHECK(strstr(received[1], "\"a\":\"wifi\"") != NULL);
  CHECK(strstr(received[1], "\"on\":false") != NULL);

  tavrinel_popover_show();
  CHECK(fixture_face_shows() == 1);
  /* These two have no check after them; they only have to return. */
  tavrinel_popover_toggle();
  tavrinel_popover_hide();
}

static void login_item(void) {
  int status;
  fixture_install(13);
  for (status = 0; status <= 3; ++status) {
    fixture_set_login_status(status);
    /* Of the four statuses only 1 counts as enabled; waiting for approval, 2, does not. */
    CHECK(tavrinel_login_item_enabled() == (status == 1));
  }
  fixture_set_login_status(2); /* registration waits for the user's approval */
  /* Reports success although approval is still missing, and opens the settings where the user can
     give it. The item itself goes on reading as not enabled. */
  CHECK(tavrinel_login_item_set(true));
  CHECK(fixture_settings_opened());
  CHECK(!tavrinel_login_item_enabled());
  CHECK(tavrinel_login_item_set(false));
}

static void notify(void) {
  fixture_install(13);
  CHECK(!tavrinel_notify(NULL, "body"));
  CHECK(!tavrinel_notify("title", NULL));
  CHECK(tavrinel_notify("Pixel wants to pair", "Open Tavrinel in the menu bar to allow or deny."));
  CHECK(tavrinel_notify("Tab wants to pair", "Open Tavrinel in the menu bar to allow or deny."));
  /* Two, not four: the calls with a NULL title or body posted nothing. */
  CHECK(fixture_notifications_posted() == 2);
  CHECK(strcmp(fixture_last_notification_title(), "Tab wants to pair") == 0);
  fixture_set_notification_server(false);
  CHECK(!tavrinel_notify("a", "b"));
  /* The server answers again, so the next two refusals can only come from the bundle: first a
     program that is no application bundle, then a bundle without an identifier. */
  fixture_set_notification_server(true);
  fixture_set_bundle(false, "com.wobrane.tavrinel.helper");
  CHECK(!tavrinel_notify("a", "b"));
  fixture_set_bundle(true, NULL);
  CHECK(!tavrinel_notify("a", "b"));
  /* Still the two from before. The bundle changes keep the same notification fake, so a refused
     call that had posted anyway would show here. */
  CHECK(fixture_notifications_posted() == 2);
}

int main(void) {
  below_thirteen();
  modes();
  guards_on_init();
  snapshots_and_events();
  login_item();
  notify();
  fixture_install(13); /* leaves no popover behind */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("popover C interface: all checks passed\n");
  return 0;
}
