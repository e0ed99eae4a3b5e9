/* The popover module's C interface: the application core hands over its event callback and the
 * status-item icon once, pushes its state as a JSON snapshot, shows, hides or toggles the popover,
 * and uses the module's login item and notification services. Usable from C and C++. */
#ifndef TAVRINEL_POPOVER_H
#define TAVRINEL_POPOVER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVRINEL_EXPORT __attribute__((visibility("default")))
#else
#define TAVRINEL_EXPORT
#endif

/* Receives each popover event: a NUL-terminated UTF-8 JSON object such as {"a":"wifi","on":false},
 * valid only during the call. Called synchronously on the main thread. */
typedef void (*tavrinel_event_callback)(const char* event);

/* Main thread. Keeps the callback, makes the popover and its status item with the picture of the
 * len PNG bytes at png (an empty picture when they are not a PNG, are missing, or len is 0,
 * negative or too large) and returns true; returns false and keeps nothing on a system without the
 * popover. A later call replaces the callback and the popover. */
TAVRINEL_EXPORT bool tavrinel_popover_init(tavrinel_event_callback callback, const uint8_t* png,
                                           intptr_t len);

/* Main thread. Decodes the NUL-terminated UTF-8 JSON text as a snapshot and shows it; a text that
 * does not decode changes nothing. Does nothing before the popover exists or for NULL. The text is
 * read during the call only. */
TAVRINEL_EXPORT void tavrinel_popover_update(const char* json);

/* Main thread; each does nothing before the popover exists. Toggle may send {"a":"opened"}. */
TAVRINEL_EXPORT void tavrinel_popover_toggle(void);
TAVRINEL_EXPORT void tavrinel_popover_show(void);
TAVRINEL_EXPORT void tavrinel_popover_hide(void);

/* Any thread. Whether the helper is registered and enabled as a login item; false on a system
 * without the popover. */
TAVRINEL_EXPORT bool tavrinel_login_item_enabled(void);

/* Main thread. Registers (on) or unregisters the helper as a login item; true when the system
 * accepted it, false when it refused and on a system without the popover. */
TAVRINEL_EXPORT bool tavrinel_login_item_set(bool on);

/* Any thread. Posts the pairing notification with the two NUL-terminated UTF-8 texts, without
 * waiting; a click on it shows the popover. False when it cannot be posted (NULL text, not an
 * installed application, no notification server): the caller then uses its own path. */
TAVRINEL_EXPORT bool tavrinel_notify(const char* title, const char* body);

/* Any thread. As tavrinel_notify, the notification known by the NUL-terminated `tag` for
 * tavrinel_notify_withdraw. */
TAVRINEL_EXPORT bool tavrinel_notify_tagged(const char* tag, const char* title, const char* body);

/* Any thread. Closes the notification posted under `tag` (a shown one leaves the screen, one not
 * yet shown never shows), without waiting; nothing for an unknown tag or NULL. */
TAVRINEL_EXPORT void tavrinel_notify_withdraw(const char* tag);

/* Any thread. Closes every notification posted with a tag that is still shown or on its way, as
 * the program quits, and waits until the notification server has answered each close: a silent
 * server holds the quit about 2 s, never more than 3 s. */
TAVRINEL_EXPORT void tavrinel_notify_withdraw_all(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRINEL_POPOVER_H */
