/*
 * Builds web views that show the embedded front end and carries their pages' calls to the helper.
 * `web_views_available` must come first, since it loads the function table that the WebKit calls
 * here go through. `make_web_view` then sets up the process-wide scheme, injects the script object
 * with the view's key and connects the handlers; `load_app_page` starts the page. A call passes
 * the origin, key and command checks in `on_script_message`, becomes an `Invocation` and is
 * answered through a shared `PendingReply`. The `ViewData` attached to the widget holds what that
 * handler needs.
 */
#include "platform/shell/web_view.h"

#include <dlfcn.h>
#include <sodium.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/embedded_files.h"
#include "src/error_line.h"

namespace tavrinel::platform {
namespace {

// WebKitGTK is loaded when the first web view is made, not with the program: in popover mode no
// page is ever shown, and the library with what it pulls in (JavaScriptCore, GStreamer, the
// speech synthesiser's voices, libsoup, ...) costs some 30 MB of memory just by being loaded.
// The functions used here are looked up in it, and in the libraries it loads, by name.
constexpr const char* kWebKitLibrary = "libwebkitgtk-6.0.so.4";

// This one list produces both the members of `WebKitFunctions` and their lookups, so the two
// cannot drift apart. A function must be added here before it can be called through `webkit()`.
#define TAVRINEL_WEBKIT_FUNCTIONS(X)                                        \
  X(webkit_navigation_action_get_request)                                   \
  X(webkit_navigation_policy_decision_get_navigation_action)                \
  X(webkit_network_session_new_ephemeral)                                   \
  X(webkit_policy_decision_ignore)                                          \
  X(webkit_policy_decision_use)                                             \
  X(webkit_script_message_reply_ref)                                        \
  X(webkit_script_message_reply_return_error_message)                       \
  X(webkit_script_message_reply_return_value)                               \
  X(webkit_script_message_reply_unref)                                      \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled)            \
  X(webkit_security_manager_register_uri_scheme_as_secure)                  \
  X(webkit_settings_new)                                                    \
  X(webkit_settings_set_enable_developer_extras)                            \
  X(webkit_settings_set_enable_page_cache)                                  \
  X(webkit_settings_set_enable_webaudio)                                    \
  X(webkit_settings_set_enable_webgl)                                       \
  X(webkit_settings_set_hardware_acceleration_policy)                       \
  X(webkit_settings_set_javascript_can_open_windows_automatically)          \
  X(webkit_uri_request_get_uri)                                             \
  X(webkit_uri_scheme_request_finish_error)                                 \
  X(webkit_uri_scheme_request_finish_with_response)                         \
  X(webkit_uri_scheme_request_get_path)                                     \
  X(webkit_uri_scheme_response_new)                                         \
  X(webkit_uri_scheme_response_set_content_type)                            \
  X(webkit_uri_scheme_response_set_http_headers)                            \
  X(webkit_uri_scheme_response_set_status)                                  \
  X(webkit_user_content_manager_add_script)                                 \
  X(webkit_user_content_manager_new)                                        \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                                 \
  X(webkit_user_script_unref)                                               \
  X(webkit_web_context_get_default)                                         \
  X(webkit_web_context_get_security_manager)                                \
  X(webkit_web_context_register_uri_scheme)                                 \
  X(webkit_web_context_set_cache_model)                                     \
  X(webkit_web_view_get_type)                                               \
  X(webkit_web_view_get_uri)                                                \
  X(webkit_web_view_get_user_content_manager)                               \
  X(webkit_web_view_load_uri)                                               \
  X(webkit_web_view_set_background_color)                                   \
  X(jsc_value_get_context)                                                  \
  X(jsc_value_is_object)                                                    \
  X(jsc_value_new_from_json)                                                \
  X(jsc_value_new_null)                                                     \
  X(jsc_value_to_json)                                                      \
  X(soup_message_headers_append)                                            \
  X(soup_message_headers_new)

struct WebKitFunctions {
// `decltype` takes the exact signature from the library's header without evaluating the name, so
// the member creates no link-time need for the library.
#define TAVRINEL_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRINEL_WEBKIT_FUNCTIONS(TAVRINEL_WEBKIT_MEMBER)
#undef TAVRINEL_WEBKIT_MEMBER
};

// Loads the library once; the functions, or the reason it failed. Main thread only.
const Result<WebKitFunctions>& load_webkit() {
  // The outcome is kept for the life of the process, a failure included: a library that could not
  // be loaded is not tried again.
  static const Result<WebKitFunctions> loaded = []() -> Result<WebKitFunctions> {
    // Global, as if linked: WebKit and what it loads may look names up in the whole process.
    void* library = ::dlopen(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
    // With RTLD_NOW unresolved functions make the load fail here, where it can be reported, and
    // not at some later call.
    if (library == nullptr) {
      return make_error(::dlerror());
    }
    WebKitFunctions functions;
    std::string missing;
// A missing name does not stop the lookup, so the error lists all of them at once, separated by
// commas.
#define TAVRINEL_WEBKIT_LOOKUP(name)                                             \
  functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (functions.name == nullptr) {                                               \
    missing += std::string(missing.empty() ? "" : ", ") + #name;                 \
  }
    TAVRINEL_WEBKIT_FUNCTIONS(TAVRINEL_WEBKIT_LOOKUP)
#undef TAVRINEL_WEBKIT_LOOKUP
    if (!missing.empty()) {
      // One missing function fails the whole load; callers may therefore use every member without
      // a null check.
      return make_error(std::string(kWebKitLibrary) + " lacks " + missing);
    }
    return functions;
  }();
  return loaded;
}

#undef TAVRINEL_WEBKIT_FUNCTIONS

// The loaded functions; only called once `web_views_available` said yes.
const WebKitFunctions& webkit() {
  return *load_webkit();
}

// The front end the scheme serves; one per process, as the web context is.
const ShellConfig* g_scheme_config = nullptr;

// Calls without the key get no answer at all; their replies are kept unanswered (up to this many
// per view, the oldest then released) so that no page learns whether its call arrived.
constexpr std::size_t kUnansweredLimit = 64;

// What the message handler knows about its view. It is freed with the widget it is attached to, so
// the plain `view` pointer does not outlive its target.
struct ViewData {
  WebViewHooks hooks;
  WebKitWebView* view = nullptr;  // the view owns this record
  // Oldest first; each entry holds one reference, given back on eviction or in the destructor.
  std::vector<WebKitScriptMessageReply*> unanswered;

  ~ViewData() {
    for (auto* reply : unanswered) {
      webkit().webkit_script_message_reply_unref(reply);
    }
  }
};

// The page's answer channel of one call: answered once, from the main thread. A call that its
// handler drops unanswered gets an error, so no page promise is left pending by mistake.
class PendingReply {
 public:
  // Takes its own references to the reply and the context, because a command may be answered long
  // after the signal handler has returned.
  explicit PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit().webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~PendingReply() {
    // Reached when the last copy of the `reply` function is gone, for instance when a handler
    // returns without keeping or calling it.
    if (!answered_) {
      webkit().webkit_script_message_reply_return_error_message(reply_,
                                                                "the command was not answered");
    }
    webkit().webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(bool ok, const std::string& json_or_error) {
    // A second answer is ignored, so a handler that reports both a result and a later error
    // settles the call with the first.
    if (answered_) {
      return;
    }
    answered_ = true;
    if (!ok) {
      webkit().webkit_script_message_reply_return_error_message(reply_, json_or_error.c_str());
      return;
    }
    JSCValue* value = webkit().jsc_value_new_from_json(context_, json_or_error.c_str());
    // Text that yields no value is answered with null, so that the page's call still completes.
    if (value == nullptr) {
      value = webkit().jsc_value_new_null(context_);
    }
    webkit().webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// `sodium_memcmp` needs equal lengths, hence the size test first. Its running time does not depend
// on where the bytes differ, so timing does not tell how much of a key was right.
bool keys_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Answers one request for a page or one of its resources from the embedded files. Any failure to
// read the file, as well as a missing configuration, reaches the page as a "not found" error
// carrying the reason.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit().webkit_uri_scheme_request_get_path(request);
  auto file = g_scheme_config == nullptr
                  ? Result<std::string>(make_error("no front end"))
                  : read_embedded_file(g_scheme_config->front_end, path ? path : "");
  if (!file) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().message.c_str());
    webkit().webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string content_type(mime_type_of(path ? path : ""));
  // The string moves to the heap and the GBytes takes it over without copying its data. WebKit may
  // still be reading the stream after this function returns, so a local string would not live long
  // enough; the free function deletes it with the last reference.
  auto* body = new std::string(std::move(*file));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit().webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit().webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit().webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The headers replace those the response would carry, its content type included.
  SoupMessageHeaders* headers = webkit().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  webkit().soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit().soup_message_headers_append(headers, "Content-Security-Policy",
                                       std::string(kContentSecurityPolicy).c_str());
  webkit().soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit().soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit().webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references; the request, the response and the stream hold their own
  // for as long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returns the default context, prepared on the first call only. The configuration of that first
// call serves every later view and is kept as a plain pointer, so it must live as long as the
// process can serve requests.
WebKitWebContext* app_web_context(const ShellConfig* config) {
  WebKitWebContext* context = webkit().webkit_web_context_get_default();
  if (g_scheme_config == nullptr) {
    g_scheme_config = config;
    webkit().webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kAppScheme);
    webkit().webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_scheme_request,
                                                    nullptr, nullptr);
    WebKitSecurityManager* security = webkit().webkit_web_context_get_security_manager(context);
    // Secure lets the app's pages count as a secure context although they do not come over https;
    // CORS-enabled lets cross-origin requests be made to the scheme at all.
    webkit().webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  return context;
}

// Handles one call from a page. The tests run in a fixed order: the view's address, then the key,
// then the shape of the command, then the grant. Returning TRUE says the reply is dealt with here,
// whether now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* data = static_cast<ViewData*>(user_data);
  const char* uri = webkit().webkit_web_view_get_uri(data->view);
  JSCContext* context = webkit().jsc_value_get_context(value);
  if (uri == nullptr || !is_app_uri(uri)) {
    webkit().webkit_script_message_reply_return_error_message(reply,
                                                              "calls come from app pages only");
    return TRUE;
  }
  nlohmann::json message;
  // A value that is no object leaves `message` null, and text that does not parse leaves it
  // discarded instead of throwing. Neither is an object, so both end up in the branch for calls
  // without a key.
  if (webkit().jsc_value_is_object(value)) {
    char* text = webkit().jsc_value_to_json(value, 0);
    if (text != nullptr) {
      message = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
  }
  // The order matters: `contains` is asked only of an object, and `get_ref` would throw on a value
  // that is not a string.
  const bool has_key =
      message.is_object() && message.contains("key") && message["key"].is_string() &&
      keys_equal(message["key"].get_ref<const std::string&>(), data->hooks.call_key);
  if (!has_key) {
    // With 64 replies kept, the 65th call without a key releases the first one and takes a place
    // at the end, so a page that keeps calling cannot make the list grow further.
    if (data->unanswered.size() >= kUnansweredLimit) {
      webkit().webkit_script_message_reply_unref(data->unanswered.front());
      data->unanswered.erase(data->unanswered.begin());
    }
    // The signal lends the reply only for the duration of the handler; the extra reference keeps
    // it pending.
    data->unanswered.push_back(webkit().webkit_script_message_reply_ref(reply));
    return TRUE;
  }
  // From here on the caller has shown the key, so mistakes are answered with an error instead of
  // silence.
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    webkit().webkit_script_message_reply_return_error_message(reply, "a call names its command");
    return TRUE;
  }
  // Shared because the `reply` function must be copyable and a `PendingReply` is not; all copies
  // lead to the same single answer.
  auto pending = std::make_shared<PendingReply>(reply, context);
  // The window label comes from the view's own record and not from the message, so a page cannot
  // speak for another window. Arguments travel on as JSON text: {"a":1} arrives as that text, and
  // a call without any arrives as "{}".
  Invocation invocation{
      .app = nullptr,  // the shell's own wrapper of the router fills it in
      .command = message["cmd"].get<std::string>(),
      .args_json = message.contains("args") ? message["args"].dump() : "{}",
      .window = data->hooks.window_label,
      .reply = [pending](bool ok, std::string text) { pending->answer(ok, text); },
  };
  // The prefix picks the route. "plugin:window|hide" goes to the shell and needs a grant for this
  // window; a name without the prefix goes to the application's router with no grant looked up
  // here. `shell_command` is called without a test and must be set, while `app_command` may be
  // empty.
  if (invocation.command.starts_with("plugin:")) {
    if (!is_granted(*data->hooks.config, invocation.command, data->hooks.window_label)) {
      pending->answer(false,
                      invocation.command + " not allowed on window " + data->hooks.window_label);
      return TRUE;
    }
    data->hooks.shell_command(std::move(invocation));
  } else if (data->hooks.app_command) {
    data->hooks.app_command(std::move(invocation));
  } else {
    pending->answer(false, "no command router");
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those on a response, are left to WebKit's default by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit().webkit_navigation_policy_decision_get_navigation_action(
      reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
  const char* uri =
      webkit().webkit_uri_request_get_uri(webkit().webkit_navigation_action_get_request(action));
  // Only a navigation that stays within the app's pages goes ahead. A request for a new window is
  // refused even for an app page, and so is an action without an address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_app_uri(uri)) {
    webkit().webkit_policy_decision_use(decision);
  } else {
    webkit().webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

// Writes the script that gives a page its frozen script object. The key lives in the closure and
// is not a property of the object; each `invoke` adds it to the message it posts.
std::string script_object_source(std::string_view call_key, std::string_view window_label) {
  // Dumping as JSON adds the quotes and escapes, so any text becomes one valid script literal: the
  // label a"b turns into "a\"b".
  const std::string key = nlohmann::json(call_key).dump();
  const std::string label = nlohmann::json(window_label).dump();
  const std::string object = nlohmann::json(std::string(kScriptObjectName)).dump();
  // Unlike the values above, this name goes in bare after a dot, so it has to be a valid script
  // identifier.
  const std::string handler(kMessageHandlerName);
  // `postMessage` is bound while the script runs at document start, so a page that later replaces
  // it does not change where calls go. `invoke` without arguments sends an empty object, and the
  // property is neither writable nor configurable, so it cannot be swapped for another.
  return "(() => {\n"
         "  const key = " +
         key + ", label = " + label +
         ";\n"
         "  const handler = window.webkit.messageHandlers." +
         handler +
         ";\n"
         "  const post = handler.postMessage.bind(handler);\n"
         "  const invoke = (cmd, args) => post(\n"
         "      {key, cmd: String(cmd), args: args === undefined ? {} : args});\n"
         "  const current = Object.freeze({\n"
         "    label,\n"
         "    hide: () => invoke('plugin:window|hide', {label}),\n"
         "    close: () => invoke('plugin:window|close', {label}),\n"
         "    isVisible: () => invoke('plugin:window|is_visible', {label}),\n"
         "    scaleFactor: () => invoke('plugin:window|scale_factor', {label}),\n"
         "  });\n"
         "  const autostart = Object.freeze({\n"
         "    isEnabled: () => invoke('plugin:autostart|is_enabled'),\n"
         "    enable: () => invoke('plugin:autostart|enable'),\n"
         "    disable: () => invoke('plugin:autostart|disable'),\n"
         "  });\n"
         "  Object.defineProperty(window, " +
         object +
         ", {\n"
         "    value: Object.freeze({invoke, window: Object.freeze({current}), autostart}),\n"
         "    writable: false, configurable: false, enumerable: false});\n"
         "})();\n";
}

// A case-sensitive prefix test. Message handling and navigation both rely on it, so a page that
// may be opened is also one that may call.
bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin);
}

// Both names must match exactly, and a command with no grant is refused. Several grants for one
// command add up: if one lists "a" and another "b", both windows may call it.
bool is_granted(const ShellConfig& config, std::string_view command, std::string_view window) {
  return std::any_of(config.grants.begin(), config.grants.end(), [&](const Grant& grant) {
    return grant.command == command &&
           std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end();
  });
}

// Makes the key that ties a page's calls to its view: 32 random bytes written as 64 hexadecimal
// digits, a byte of 15 becoming "0f". The buffer has 65 places because `sodium_bin2hex` also
// writes a closing null byte, which the returned string leaves out.
std::string new_call_key() {
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, 65> hex;
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  // An ordinary fill of a buffer that is not read again could be optimised away; this one is not.
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex.data(), 64);
}

bool web_views_available() {
  // Evaluated once, so a failed load writes its error line a single time however often callers
  // ask.
  static const bool available = [] {
    const auto& loaded = load_webkit();
    if (!loaded) {
      write_error_line("cannot load WebKitGTK: ", loaded.error().message);
    }
    return loaded.ok();
  }();
  return available;
}

// Returns a new view with nothing loaded yet, so the script object and the handlers are in place
// before the first page runs. `hooks.config` must not be null and has to outlive the view, since
// it is read again on each shell command.
GtkWidget* make_web_view(WebViewHooks hooks) {
  // Must come before the view is made, because it registers the scheme that the view's pages are
  // loaded from.
  WebKitWebContext* context = app_web_context(hooks.config);
  // An ephemeral session keeps cookies, storage and cache in memory only, so pages leave nothing
  // on disk.
  WebKitNetworkSession* session = webkit().webkit_network_session_new_ephemeral();
  WebKitUserContentManager* content = webkit().webkit_user_content_manager_new();
  WebKitSettings* settings = webkit().webkit_settings_new();
  webkit().webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit().webkit_settings_set_enable_webgl(settings, FALSE);
  webkit().webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit().webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit().webkit_settings_set_hardware_acceleration_policy(
      settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit().webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Limits the injected script, and with it the key, to pages of the app's scheme; it also goes
  // into the top frame only, so embedded frames do not receive the object.
  const std::string origin_pattern = std::string(kAppScheme) + "://*/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit().webkit_user_script_new(
      script_object_source(hooks.call_key, hooks.window_label).c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
      nullptr);
  webkit().webkit_user_content_manager_add_script(content, script);
  webkit().webkit_user_script_unref(script);
  const std::string handler(kMessageHandlerName);
  // The null world name selects the page's normal script world, the same one the injected script
  // runs in; in another world it would not find the handler.
  webkit().webkit_user_content_manager_register_script_message_handler_with_reply(
      content, handler.c_str(), nullptr);

  // The context, session and content manager can be set only during construction, hence the
  // property list, which the closing null ends.
  GtkWidget* widget = GTK_WIDGET(
      g_object_new(webkit().webkit_web_view_get_type(), "web-context", context, "network-session",
                   session, "user-content-manager", content, "settings", settings, nullptr));
  // The view holds its own references by now. The context is not released with them, since the
  // default context is borrowed and not owned here.
  g_object_unref(session);
  g_object_unref(content);
  g_object_unref(settings);
  auto* view = reinterpret_cast<WebKitWebView*>(widget);
  // An alpha of 0 lets a transparent window show through wherever the page paints nothing.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit().webkit_web_view_set_background_color(view, &clear);

  // The hooks are moved only now, after the script above has read the key and the label from them.
  auto* data = new ViewData{.hooks = std::move(hooks), .view = view, .unanswered = {}};
  // Hands the record to the widget, which deletes it when it is itself destroyed.
  g_object_set_data_full(G_OBJECT(widget), "tavrinel-view", data,
                         [](gpointer p) { delete static_cast<ViewData*>(p); });
  // The part after "::" is the signal's detail: only messages posted to this handler name reach
  // the callback.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(webkit().webkit_web_view_get_user_content_manager(view), signal.c_str(),
                   G_CALLBACK(on_script_message), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return widget;
}

// The page name is appended directly to the origin with nothing put between them, so "index.html"
// becomes the origin followed by index.html. The load runs on after this returns, and a page that
// does not exist fails later, in `serve_scheme_request`.
void load_app_page(GtkWidget* web_view, std::string_view page) {
  const std::string uri = std::string(kAppOrigin) + std::string(page);
  webkit().webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(web_view), uri.c_str());
}

}  // namespace tavrinel::platform
