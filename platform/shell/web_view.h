#pragma once

// The web view of a shell window: the embedded front end served through the application's own
// URI scheme under a strict content-security policy, navigation locked to that scheme, and the
// page's global script object, whose calls reach C++ through a script message handler with
// reply. Only WebKitGTK's C interface is used here, through the functions looked up when the
// library is loaded.

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"
#include "platform/shell/shell_config.h"

typedef struct _GtkWidget GtkWidget;

namespace tavrinel::platform {

// The application's pages live at app://localhost/<path>.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost/";

// Every response of the scheme carries this header: the page may load only its own files, run
// no inline script, and connect nowhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// The name of the page's global object and of the message handler behind it.
inline constexpr std::string_view kScriptObjectName = "__TAVRINEL__";
inline constexpr std::string_view kMessageHandlerName = "tavrinel";

struct WebViewHooks {
  const ShellConfig* config = nullptr;
  std::string window_label;
  // The per-run key that every call of the page must carry; calls without it get no answer.
  std::string call_key;
  // A shell command ("plugin:...") that its grant allows for this window.
  CommandHandler shell_command;
  // Every other command: the application's router.
  CommandHandler app_command;
};

// Whether web views can be made: WebKitGTK is loaded the first time this is asked, not with the
// program, and a library that cannot be loaded is said once on standard error. Main thread only.
bool web_views_available();

// A new web view (a floating GTK reference) with its hooks, once `web_views_available` said yes.
// The scheme is registered on the process's web context the first time.
GtkWidget* make_web_view(WebViewHooks hooks);

// Loads a page of the front end ("index.html").
void load_app_page(GtkWidget* web_view, std::string_view page);

// The page's global script object, installed into the top frame of the application's pages at
// document start. The key lives only in its closure; page code and frames that were not given it
// cannot call. Its calls go to window.webkit.messageHandlers.<kMessageHandlerName>'s postMessage,
// bound once when the object is made, so a page script that replaces postMessage later never
// sees a call, and so never the key.
std::string script_object_source(std::string_view call_key, std::string_view window_label);

// 32 random bytes as hex, fresh for every run.
std::string new_call_key();

// Whether the grants let pages of `window` call this shell command.
bool is_granted(const ShellConfig& config, std::string_view command, std::string_view window);

// Whether an address is one of the application's pages.
bool is_app_uri(std::string_view uri);

}  // namespace tavrinel::platform
