/* Hooks for the C test of the popover's C interface: fakes behind the module, and the few things
 * a C program cannot reach otherwise (the model, a view's button press). */
#ifndef TAVRINEL_TESTS_POPOVER_C_FIXTURE_H
#define TAVRINEL_TESTS_POPOVER_C_FIXTURE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fakes of every service, the system version given, a recording face, no popover yet. */
void fixture_install(int os_major);
void fixture_set_login_status(
    int status); /* 0 not registered, 1 enabled, 2 approval, 3 not found */
bool fixture_settings_opened(void);
void fixture_set_bundle(bool application_bundle, const char* identifier); /* NULL: none */
void fixture_set_notification_server(bool answers);
int fixture_notifications_posted(void);
/* The last posted notification's title, or "". */
const char* fixture_last_notification_title(void);

bool fixture_popover_exists(void);
int fixture_faces_made(void);
int fixture_face_shows(void);
int fixture_icon_width(void);
/* The computer name of the model's snapshot, or NULL while it has none. */
const char* fixture_model_name(void);
bool fixture_model_has_qr(void);

/* A press in the views. */
void fixture_press_allow(const char* id);
void fixture_flip_wifi(bool on);

#ifdef __cplusplus
}
#endif

#endif
