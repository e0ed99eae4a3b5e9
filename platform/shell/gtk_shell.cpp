#include "platform/shell/gtk_shell.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtkmm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/login_item/login_item.h"
#include "platform/paths/paths.h"
#include "platform/process/own_environment.h"
#include "platform/shell/bus_notifier.h"
#include "platform/shell/legacy_login_item.h"
#include "platform/shell/web_view.h"
#include "platform/shell/x11_window.h"
#include "src/runtime/panic.h"

namespace tavrinel::platform {
namespace {

// Flushes what the process wrote and ends it with `status`, without static destruction racing
// threads that still run.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// The termination signals' road: the handler writes one byte to a pipe, which a thread of its
// own reads before it runs the quit action and ends the process.
struct TerminationRoad {
  std::once_flag installed;
  int pipe[2] = {-1, -1};
  std::mutex mutex;
  std::function<void()> quit;  // the program's last words before the shell, the shell's after
};

TerminationRoad& termination_road() {
  static TerminationRoad* const road = new TerminationRoad;  // outlives every thread
  return *road;
}

void on_termination_signal(int) {
  const int saved = errno;
  const char byte = 0;
  static_cast<void>(!::write(termination_road().pipe[1], &byte, 1));
  errno = saved;
}

void set_quit_action(std::function<void()> quit) {
  TerminationRoad& road = termination_road();
  std::lock_guard lock(road.mutex);
  road.quit = std::move(quit);
}

// WebKit's part in this process sets up an EGL display of its own when its web context is made,
// even though nothing here draws with GL: GDK's GL is off and the page is drawn in software. With
// Mesa that maps the GL driver and its shader compiler, some 50 MB. The EGL dispatch library
// (libglvnd) chooses its drivers once, at its first call, from the vendor files its variable
// names; so while GDK has no GL, that first call is made here with the variable naming no vendor,
// and the variable is then put back as it was. The web process, started later with the
// environment as the user set it, keeps its own EGL, which it cannot run without.
void keep_egl_drivers_out_of_this_process() {
  GError* error = nullptr;
  if (gdk_display_prepare_gl(gdk_display_get_default(), &error)) {
    return;  // GTK draws with GL here, and needs the drivers
  }
  g_clear_error(&error);
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (egl == nullptr) {
    return;
  }
  using QueryString = const char* (*)(void* display, int name);
  const auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
  constexpr const char* kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const char* set = g_getenv(kVendorFiles);
  const std::optional<std::string> user =
      set != nullptr ? std::optional<std::string>(set) : std::nullopt;
  g_setenv(kVendorFiles, "/dev/null", TRUE);
  if (query != nullptr) {
    constexpr int kEglExtensions = 0x3055;
    query(nullptr, kEglExtensions);  // EGL_NO_DISPLAY: the client's extensions, from every vendor
  }
  if (user) {
    g_setenv(kVendorFiles, user->c_str(), TRUE);
  } else {
    g_unsetenv(kVendorFiles);
  }
}

class GtkShellImpl;

class GtkShellWindow final : public ShellWindow {
 public:
  GtkShellWindow(GtkShellImpl& shell, const WindowConfig& config, const ShellConfig& shell_config,
                 WebViewHooks hooks);
  ~GtkShellWindow() override { position_watch_.disconnect(); }

  const std::string& label() const override { return config_.label; }
  // A window that focus loss hid less than 300 ms ago still counts as visible: the click on the
  // status icon that took its focus is the click that asks about it next, and must not show it
  // again.
  Result<bool> is_visible() const override {
    return window_.get_visible() ||
           (focus_hidden_at_ &&
            std::chrono::steady_clock::now() - *focus_hidden_at_ < std::chrono::milliseconds(300));
  }
  Result<void> show() override {
    armed_ = false;
    focus_hidden_at_.reset();
    window_.set_visible(true);
    return {};
  }
  Result<void> hide() override {
    armed_ = false;
    position_watch_.disconnect();
    window_.set_visible(false);
    return {};
  }
  // The web view, and with it WebKitGTK and every WebKit process, comes into being only here: a
  // window that is never shown costs no web process. Without WebKitGTK the window stays empty.
  void load_page() override {
    if (web_view_ != nullptr || !web_views_available()) {
      return;
    }
    web_view_ = make_web_view(std::move(hooks_));
    gtk_window_set_child(window_.gobj(), web_view_);
    load_app_page(web_view_, config_.page);
  }
  Result<void> focus() override {
    window_.present();
    x11::focus(window_.gobj());
    return {};
  }
  // A window manager places a window anew when it maps it, so the position is applied again
  // once the window is mapped (see the map handler).
  Result<void> move_to(std::int32_t x, std::int32_t y) override {
    realize();
    position_ = {x, y};
    return x11::move(window_.gobj(), x, y);
  }
  Result<std::pair<std::int32_t, std::int32_t>> outer_position() const override {
    if (!window_.get_realized()) {
      return make_error("the window has no place yet");
    }
    auto frame = x11::outer_frame(const_cast<Gtk::Window&>(window_).gobj());
    if (!frame) {
      return frame.error();
    }
    return std::pair{static_cast<std::int32_t>(frame->x), static_cast<std::int32_t>(frame->y)};
  }
  Result<void> set_inner_size(double width, double height) override {
    window_.set_default_size(static_cast<int>(std::lround(width)),
                             static_cast<int>(std::lround(height)));
    return {};
  }
  Result<PixelSize> outer_size() const override {
    if (window_.get_realized()) {
      auto frame = x11::outer_frame(const_cast<Gtk::Window&>(window_).gobj());
      if (frame) {
        return PixelSize{static_cast<std::uint32_t>(frame->width),
                         static_cast<std::uint32_t>(frame->height)};
      }
    }
    int width = 0;
    int height = 0;
    window_.get_default_size(width, height);
    const double scale = window_.get_scale_factor();
    return PixelSize{static_cast<std::uint32_t>(std::max(0, width) * scale),
                     static_cast<std::uint32_t>(std::max(0, height) * scale)};
  }
  Result<double> scale_factor() const override {
    return static_cast<double>(window_.get_scale_factor());
  }
  Result<std::optional<Monitor>> monitor_at(double x, double y) const override {
    for (const Monitor& m : x11::monitors()) {
      if (x >= m.frame.x && x < m.frame.x + m.frame.width && y >= m.frame.y &&
          y < m.frame.y + m.frame.height) {
        return std::optional<Monitor>(m);
      }
    }
    return std::optional<Monitor>();
  }
  Result<Monitor> current_monitor() const override {
    const auto all = x11::monitors();
    if (all.empty()) {
      return make_error("no monitor");
    }
    if (window_.get_realized()) {
      if (auto frame = x11::outer_frame(const_cast<Gtk::Window&>(window_).gobj())) {
        const double cx = frame->x + frame->width / 2;
        const double cy = frame->y + frame->height / 2;
        for (const Monitor& m : all) {
          if (cx >= m.frame.x && cx < m.frame.x + m.frame.width && cy >= m.frame.y &&
              cy < m.frame.y + m.frame.height) {
            return m;
          }
        }
      }
    }
    return all.front();
  }

  // Turns the window into a panel whose focus loss runs `on_resign_key`.
  void make_panel(std::function<void()> on_resign_key) {
    panel_resign_key_ = std::move(on_resign_key);
    is_panel_ = true;
    apply_hints();
  }
  bool is_panel() const { return is_panel_; }
  // The page asked to close the window: the same as the window manager's close request.
  void request_close() { window_.close(); }

 private:
  void realize() {
    if (!window_.get_realized()) {
      gtk_widget_realize(GTK_WIDGET(window_.gobj()));
    }
  }
  void apply_hints() {
    x11::set_panel_hints(window_.gobj(), config_.always_on_top || is_panel_,
                         config_.skip_taskbar || is_panel_);
  }
  void on_active_changed();
  bool on_close_request();

  // A window manager takes a mapped window over when it gets to it, and places it then by its
  // own rules: a move made before that is lost, and how soon it comes depends on how busy the
  // machine is. So once mapped the window is moved to its place, and moved back there whenever
  // it is found elsewhere, for the first second.
  void hold_position() {
    position_watch_.disconnect();
    if (!position_) {
      return;
    }
    static_cast<void>(x11::move(window_.gobj(), position_->first, position_->second));
    constexpr int kChecks = 20;
    position_watch_ = Glib::signal_timeout().connect(
        [this, checks = kChecks]() mutable {
          const auto frame = x11::outer_frame(window_.gobj());
          if (position_ && frame &&
              (static_cast<std::int32_t>(frame->x) != position_->first ||
               static_cast<std::int32_t>(frame->y) != position_->second)) {
            static_cast<void>(x11::move(window_.gobj(), position_->first, position_->second));
          }
          return --checks > 0;
        },
        50);
  }

  GtkShellImpl& shell_;
  WindowConfig config_;
  Gtk::Window window_;
  WebViewHooks hooks_;             // until the web view is made
  GtkWidget* web_view_ = nullptr;  // owned by the window
  // Where the window was last moved to: where it goes each time it maps.
  std::optional<std::pair<std::int32_t, std::int32_t>> position_;
  sigc::connection position_watch_;
  bool is_panel_ = false;
  // Focus loss counts only once the window was really active after it was shown: is-active can
  // be stale from before the previous hide.
  bool armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> focus_hidden_at_;
  std::function<void()> panel_resign_key_;
};

class GtkPanels final : public PanelManager {
 public:
  explicit GtkPanels(GtkShellImpl& shell) : shell_(shell) {}
  Result<void> make_panel(ShellWindow& window, std::function<void()> on_resign_key) override {
    auto& gtk_window = static_cast<GtkShellWindow&>(window);
    gtk_window.make_panel(std::move(on_resign_key));
    panels_[gtk_window.label()] = &gtk_window;
    return {};
  }
  ShellWindow* panel(std::string_view label) override {
    const auto it = panels_.find(std::string(label));
    return it == panels_.end() ? nullptr : it->second;
  }
  Result<void> show_panel(std::string_view label) override {
    ShellWindow* window = panel(label);
    if (window == nullptr) {
      return make_error("no panel " + std::string(label));
    }
    if (auto shown = window->show(); !shown) {
      return shown;
    }
    return window->focus();
  }

 private:
  [[maybe_unused]] GtkShellImpl& shell_;
  std::map<std::string, GtkShellWindow*> panels_;
};

class GtkPositioner final : public WindowPositioner {
 public:
  void set_tray_rect(std::optional<PixelRect> rect) override { tray_ = rect; }
  Result<void> move_top_right(ShellWindow& window) override {
    auto size = window.outer_size();
    if (!size) {
      return size.error();
    }
    auto monitor = window.current_monitor();
    if (!monitor) {
      return monitor.error();
    }
    const double x = monitor->frame.x + monitor->frame.width - size->width;
    return window.move_to(static_cast<std::int32_t>(x),
                          static_cast<std::int32_t>(monitor->frame.y));
  }

 private:
  std::optional<PixelRect> tray_;
};

class GtkShellImpl final : public Shell, public std::enable_shared_from_this<GtkShellImpl> {
 public:
  GtkShellImpl(ShellBuilder builder, ShellContext context)
      : builder_(std::move(builder)),
        context_(std::move(context)),
        call_key_(new_call_key()),
        panels_(*this),
        login_item_(make_legacy_login_item(context_.config.binary_name)),
        page_login_item_(make_xdg_login_item_service()) {}

  bool run_on_main(MainJob job) override {
    if (std::this_thread::get_id() == main_thread_) {
      job();
      return true;
    }
    // Always a source of its own on the main context, never g_main_context_invoke: that would
    // run the job on this thread whenever the loop does not hold the context (before it runs).
    // Sources of one priority run in the order they were attached.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<MainJob*>(data))();
          return G_SOURCE_REMOVE;
        },
        new MainJob(std::move(job)), [](gpointer data) { delete static_cast<MainJob*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
  }

  const ShellConfig& config() const override { return context_.config; }
  ShellWindow* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) {
        return w.get();
      }
    }
    return nullptr;
  }
  // Linux has no dock entry to hide: the windows already stay out of the task bar.
  void set_accessory_policy() override {}
  Result<std::filesystem::path> app_data_dir() const override {
    return platform::app_data_dir(context_.config.identifier);
  }
  PanelManager& panels() override {
    require(Plugin::Panels, "panels");
    return panels_;
  }
  WindowPositioner& positioner() override {
    require(Plugin::WindowPositioner, "window positioner");
    return positioner_;
  }
  Notifier& notifier() override {
    require(Plugin::Notifications, "notifications");
    if (!notifier_) {
      notifier_ = make_bus_notifier(context_.config.product_name);
    }
    return *notifier_;
  }
  LegacyLoginItem& login_item() override {
    require(Plugin::LoginItem, "login item");
    return *login_item_;
  }
  Result<void> create_status_item(StatusItemOptions options) override {
    auto item = make_status_notifier_item(std::move(options));
    if (!item) {
      return item.error();
    }
    status_items_.push_back(std::move(*item));
    return {};
  }

  void exit(int status) override {
    if (std::this_thread::get_id() == main_thread_ || !loop_running_) {
      finish(status);
    }
    run_on_main([this, status] { finish(status); });
  }

  Result<void> run() {
    // The helper's environment is changed here and nowhere else, on the main thread before the
    // application runs the set-up: `setenv` may free the array that another thread's `getenv` is
    // reading, and a program another thread starts meanwhile inherits the array as it is then.
    // GTK's cairo renderer costs a few MB where its GL renderer costs about 100 MB once the
    // window shows, and GDK's GL set-up alone, even for cairo, some 55 MB resident.
    const char* flags = g_getenv("GDK_DEBUG");
    const std::optional<std::string> user_flags =
        flags != nullptr ? std::optional<std::string>(flags) : std::nullopt;
    // GTK reads the renderer whenever it makes one, so it stays set, for the helper alone.
    for (const auto& [name, value] :
         software_drawing_environment(g_getenv("GSK_RENDERER"), flags)) {
      set_for_helper_only(name, value);
    }
    const bool opened = gtk_init_check();
    // GDK has read its flags: they are the user's own again at once, also for the processes the
    // web view starts, which take the helper's environment as it stands.
    if (user_flags) {
      g_setenv("GDK_DEBUG", user_flags->c_str(), TRUE);
    } else {
      g_unsetenv("GDK_DEBUG");
    }
    if (!opened) {
      return make_error("cannot open the display");
    }
    if (!x11::display_is_x11()) {
      return make_error("the display is not an X11 display");
    }
    keep_egl_drivers_out_of_this_process();
    main_thread_ = std::this_thread::get_id();
    app_ =
        Gtk::Application::create(context_.config.identifier, Gio::Application::Flags::NON_UNIQUE);
    app_->signal_startup().connect([this] { app_->hold(); });
    app_->signal_activate().connect([this] { start(); });
    // An interrupt or a termination request quits as the user's "Quit" does, so the program's
    // last words run, even while the main thread waits.
    quit_on_termination_signals();
    set_quit_action([this] { finish(0); });
    loop_running_ = true;
    const int status = app_->run(0, nullptr);
    finish(status);
  }

  void dispatch_window_event(GtkShellWindow& window, WindowEvent event) {
    if (const auto& handler = builder_.window_event_handler()) {
      handler(window, event);
    }
  }

 private:
  // The program's last words, then the end with `status`.
  [[noreturn]] void finish(int status) {
    if (const auto& hook = builder_.before_exit_hook()) {
      hook();
    }
    end_process(status);
  }

  // A plug-in the program did not register is a programming error.
  void require(Plugin plugin, std::string_view name) const {
    if (!builder_.has_plugin(plugin)) {
      panic("the " + std::string(name) + " plug-in is not registered on the shell builder");
    }
  }

  // Once the loop runs: the configured windows, then the setup step. A failing setup ends the
  // process; no exception leaves this GTK callback.
  void start() {
    if (started_) {
      return;
    }
    started_ = true;
    try {
      builder_.register_states(*this);
      auto settings = Gtk::Settings::get_default();
      for (const WindowConfig& config : context_.config.windows) {
        if (config.dark_theme && settings) {
          settings->property_gtk_application_prefer_dark_theme() = true;
        }
        WebViewHooks hooks{
            .config = &context_.config,
            .window_label = config.label,
            .call_key = call_key_,
            .shell_command = [this](Invocation call) { shell_command(std::move(call)); },
            .app_command = app_command(),
        };
        windows_.push_back(
            std::make_unique<GtkShellWindow>(*this, config, context_.config, std::move(hooks)));
      }
      run_setup_or_end(builder_.setup_step(), shared_from_this());
    } catch (...) {
      report_escaped_exception(std::current_exception());
      end_process(101);
    }
  }

  // The application's router, handed the application handle with every call.
  CommandHandler app_command() {
    CommandHandler router = builder_.command_handler();
    if (!router) {
      return {};
    }
    return [this, router](Invocation call) {
      call.app = shared_from_this();
      router(std::move(call));
    };
  }

  // The shell's own commands that pages may call, once their grant has been checked.
  void shell_command(Invocation call) {
    const nlohmann::json args = nlohmann::json::parse(call.args_json, nullptr, false);
    std::string label = call.window;
    if (args.is_object() && args.contains("label") && args["label"].is_string()) {
      label = args["label"].get<std::string>();
    }
    auto* target = static_cast<GtkShellWindow*>(window(label));
    auto ok = [&](const nlohmann::json& value) { call.reply(true, value.dump()); };
    const std::string& c = call.command;
    if (c == "plugin:app|version") {
      ok(context_.config.version);
    } else if (c == "plugin:app|name") {
      ok(context_.config.product_name);
    } else if (c == "plugin:app|identifier") {
      ok(context_.config.identifier);
    } else if (c.starts_with("plugin:window|") && target == nullptr) {
      call.reply(false, "no window " + label);
    } else if (c == "plugin:window|hide") {
      static_cast<void>(target->hide());
      ok(nullptr);
    } else if (c == "plugin:window|close") {
      target->request_close();
      ok(nullptr);
    } else if (c == "plugin:window|is_visible") {
      auto visible = target->is_visible();
      ok(visible ? *visible : false);
    } else if (c == "plugin:window|scale_factor") {
      ok(*target->scale_factor());
    } else if (c == "plugin:autostart|is_enabled") {
      ok(page_login_item_->status() == LoginItemStatus::Enabled);
    } else if (c == "plugin:autostart|enable" || c == "plugin:autostart|disable") {
      auto done = c == "plugin:autostart|enable" ? page_login_item_->register_app()
                                                 : page_login_item_->unregister_app();
      done ? ok(nullptr) : call.reply(false, done.error().message);
    } else {
      call.reply(false, c + " is not available on this platform");
    }
  }

  ShellBuilder builder_;
  ShellContext context_;
  std::string call_key_;
  std::thread::id main_thread_;
  std::atomic<bool> loop_running_{false};
  bool started_ = false;
  Glib::RefPtr<Gtk::Application> app_;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  GtkPanels panels_;
  GtkPositioner positioner_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<LegacyLoginItem> login_item_;
  // The page's login-item switch: the helper's own login item, the one the popover switches.
  std::unique_ptr<LoginItemService> page_login_item_;
  std::vector<std::unique_ptr<StatusItem>> status_items_;
};

GtkShellWindow::GtkShellWindow(GtkShellImpl& shell, const WindowConfig& config, const ShellConfig&,
                               WebViewHooks hooks)
    : shell_(shell), config_(config), hooks_(std::move(hooks)) {
  window_.set_title(config_.title);
  window_.set_decorated(config_.decorations);
  window_.set_resizable(config_.resizable);
  window_.set_default_size(static_cast<int>(config_.width), static_cast<int>(config_.height));
  window_.set_focusable(config_.focus);
  if (config_.transparent) {
    auto css = Gtk::CssProvider::create();
    css->load_from_data("window.tavrinel-transparent { background: transparent; }");
    Gtk::StyleContext::add_provider_for_display(window_.get_display(), css,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    window_.add_css_class("tavrinel-transparent");
  }
  window_.signal_realize().connect([this] { apply_hints(); });
  window_.signal_map().connect([this] {
    load_page();
    apply_hints();
    hold_position();
    if (!window_.is_active()) {
      x11::focus(window_.gobj());
    }
  });
  window_.signal_close_request().connect([this] { return on_close_request(); }, false);
  window_.property_is_active().signal_changed().connect([this] { on_active_changed(); });
  window_.set_visible(config_.visible);
}

void GtkShellWindow::on_active_changed() {
  if (window_.is_active()) {
    armed_ = true;
    return;
  }
  if (!armed_ || !window_.get_visible()) {
    return;
  }
  armed_ = false;
  if (is_panel_) {
    if (panel_resign_key_) {
      panel_resign_key_();
    }
  } else {
    shell_.dispatch_window_event(*this, WindowEvent::FocusLost);
  }
  if (!window_.get_visible()) {
    focus_hidden_at_ = std::chrono::steady_clock::now();
  }
}

// A close request never destroys the window: panels hide, other windows go to the handler.
bool GtkShellWindow::on_close_request() {
  if (is_panel_) {
    static_cast<void>(hide());
  } else {
    shell_.dispatch_window_event(*this, WindowEvent::CloseRequested);
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> software_drawing_environment(
    const char* renderer, const char* gdk_debug) {
  if (renderer != nullptr) {
    return {};
  }
  constexpr std::string_view kNoGl = "gl-disable";
  const std::string flags = gdk_debug != nullptr ? gdk_debug : "";
  // GDK reads its flags separated by any of these.
  constexpr std::string_view kSeparators = ":;, \t";
  bool has_no_gl = false;
  for (std::size_t start = 0; start < flags.size();) {
    const std::size_t end = std::min(flags.find_first_of(kSeparators, start), flags.size());
    has_no_gl = has_no_gl || std::string_view(flags).substr(start, end - start) == kNoGl;
    start = end + 1;
  }
  std::string wanted = flags;
  if (!has_no_gl) {
    wanted += (flags.find_first_not_of(kSeparators) == std::string::npos ? "" : ",");
    wanted += kNoGl;
  }
  return {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", wanted}};
}

void quit_on_termination_signals() {
  TerminationRoad& road = termination_road();
  std::call_once(road.installed, [&road] {
    if (::pipe2(road.pipe, O_CLOEXEC) != 0) {
      return;  // the signals keep their default action
    }
    std::thread([&road] {
      char byte = 0;
      while (::read(road.pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      std::function<void()> quit;
      {
        std::lock_guard lock(road.mutex);
        quit = road.quit;
      }
      if (quit) {
        quit();
      }
      end_process(0);
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM}) {
      ::sigaction(number, &action, nullptr);
    }
  });
}

void quit_before_the_shell_with(std::function<void()> last_words) {
  set_quit_action(std::move(last_words));
}

Result<void> run_gtk_shell(ShellBuilder builder, ShellContext context) {
  auto shell = std::make_shared<GtkShellImpl>(std::move(builder), std::move(context));
  return shell->run();
}

}  // namespace tavrinel::platform
