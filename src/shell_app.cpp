/*
 * Passes requests from sessions on to the popover module or the shell. Notifications try the
 * module first and reach the shell's notifier only when the module declines. Work queued for the
 * main thread carries a weak pointer, locked again when it runs, so a waiting call neither
 * prolongs the shell's life nor touches a shell that is gone.
 */
#include "src/shell_app.h"

#include <string>

#include "src/popover_bridge.h"

namespace tavrinel {

// The shell must not be null here. The version is copied, so version() still answers after the
// shell has gone.
ShellAppHandle::ShellAppHandle(std::shared_ptr<platform::Shell> shell,
                               std::shared_ptr<PopoverModule> popover)
    : shell_(shell), version_(shell->config().version), popover_(std::move(popover)) {}

std::string ShellAppHandle::version() const {
  return version_;
}

void ShellAppHandle::show_popover() {
  auto shell = shell_.lock();
  if (!shell) {
    return;
  }
  std::weak_ptr<platform::Shell> weak = shell;
  shell->run_on_main([weak] {
    if (auto app = weak.lock()) {
      show_popover_on_main(*app);
    }
  });
}

void ShellAppHandle::notify_pair_request(std::string_view id, std::string_view name) {
  post_notification(id, std::string(name) + std::string(kPairTitleSuffix), kPairBody);
}

void ShellAppHandle::notify_pair_again(const std::vector<std::string>& names) {
  post_notification(kPairAgainTag, kPairAgainTitle, pair_again_text(names));
}

void ShellAppHandle::post_notification(std::string_view tag_text, std::string_view title_text,
                                       std::string_view body_text) {
  // The views need not end in NUL and may die before the queued call runs, so owned copies serve
  // both paths.
  const std::string tag(tag_text);
  const std::string title(title_text);
  const std::string body(body_text);
  // c_str() would cut text at an inner NUL, so such text skips the module.
  if (tag.find('\0') == std::string::npos && title.find('\0') == std::string::npos &&
      body.find('\0') == std::string::npos &&
      popover_->notify(tag.c_str(), title.c_str(), body.c_str())) {
    return;
  }
  auto shell = shell_.lock();
  if (!shell) {
    return;
  }
  std::weak_ptr<platform::Shell> weak = shell;
  shell->run_on_main([weak, tag, title, body] {
    if (auto app = weak.lock()) {
      static_cast<void>(app->notifier().notify(tag, title, body));
    }
  });
}

std::string pair_again_text(const std::vector<std::string>& names) {
  std::string text(kPairAgainBody);
  for (std::size_t i = 0; i < names.size(); ++i) {
    text.append(i == 0 ? "" : ", ").append(names[i]);
  }
  return text + ".";
}

void ShellAppHandle::withdraw_pair_request(std::string_view id) {
  const std::string tag(id);
  // A tag with a NUL never went to the module.
  if (tag.find('\0') == std::string::npos) {
    popover_->withdraw_notification(tag.c_str());
  }
  // It may have taken the shell's path instead; there an unknown tag closes nothing.
  auto shell = shell_.lock();
  if (!shell) {
    return;
  }
  std::weak_ptr<platform::Shell> weak = shell;
  shell->run_on_main([weak, tag] {
    if (auto app = weak.lock()) {
      app->notifier().withdraw(tag);
    }
  });
}

}  // namespace tavrinel
