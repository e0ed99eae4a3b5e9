/*
 * Records what sessions ask of their services under a mutex and lets a test hold a call in
 * progress. The four catalogue operations pass through begin_job, which counts the job and waits
 * out a stall, before they record their argument or look up an answer. The volume control works
 * the other way round and records the value before it waits. In both, one condition variable
 * announces new work to the test and the release to stalled callers.
 */
#include "testing/session_fakes.h"

#include <algorithm>
#include <utility>

namespace tavrinel::test {

void FakeAppHandle::show_popover() {
  std::lock_guard lock(mutex_);
  ++popovers_;
}

void FakeAppHandle::notify_pair_request(std::string_view id, std::string_view name) {
  std::lock_guard lock(mutex_);
  notified_ids_.emplace_back(id);
  notified_.emplace_back(name);
}

void FakeAppHandle::withdraw_pair_request(std::string_view id) {
  std::lock_guard lock(mutex_);
  withdrawn_.emplace_back(id);
}

int FakeAppHandle::popovers_shown() const {
  std::lock_guard lock(mutex_);
  return popovers_;
}

std::vector<std::string> FakeAppHandle::notified_names() const {
  std::lock_guard lock(mutex_);
  return notified_;
}

std::vector<std::string> FakeAppHandle::notified_ids() const {
  std::lock_guard lock(mutex_);
  return notified_ids_;
}

std::vector<std::string> FakeAppHandle::withdrawn_ids() const {
  std::lock_guard lock(mutex_);
  return withdrawn_;
}

FakeAppCatalogue::FakeAppCatalogue(std::vector<AppEntry> entries) : entries_(std::move(entries)) {}

void FakeAppCatalogue::begin_job() {
  std::unique_lock lock(mutex_);
  ++jobs_;
  changed_.notify_all();
  // The wait has no time limit, so a stalled job stays here until release. It gives up the mutex
  // meanwhile, which lets the test change answers and call release.
  changed_.wait(lock, [&] { return !stalled_; });
}

std::vector<AppEntry> FakeAppCatalogue::list_apps_task() {
  // begin_job locks the same non-recursive mutex, so it must return before the lock below is
  // taken. Entries set during a stall are therefore the ones a stalled job returns.
  begin_job();
  std::lock_guard lock(mutex_);
  return entries_;
}

std::optional<OpenReason> FakeAppCatalogue::open_app(std::string_view id) {
  begin_job();
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so an id that is not listed still shows up in opened_ids.
  opened_ids_.emplace_back(id);
  const bool known = std::any_of(entries_.begin(), entries_.end(),
                                 [&](const AppEntry& entry) { return entry.id == id; });
  return known ? std::nullopt : std::optional(OpenReason::Unknown);
}

std::optional<OpenReason> FakeAppCatalogue::open_url(std::string_view u) {
  begin_job();
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(u);
  return url_result_;
}

std::optional<std::string> FakeAppCatalogue::fetch_app_icon(std::string_view id) {
  begin_job();
  std::lock_guard lock(mutex_);
  icon_requests_.emplace_back(id);
  const auto it = icons_.find(id);
  // An id without an entry and an id whose icon was set to nullopt give the same answer.
  return it == icons_.end() ? std::nullopt : it->second;
}

void FakeAppCatalogue::set_entries(std::vector<AppEntry> entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

void FakeAppCatalogue::set_url_result(std::optional<OpenReason> why) {
  std::lock_guard lock(mutex_);
  url_result_ = why;
}

void FakeAppCatalogue::set_icon(std::string id, std::optional<std::string> png) {
  std::lock_guard lock(mutex_);
  icons_.insert_or_assign(std::move(id), std::move(png));
}

void FakeAppCatalogue::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FakeAppCatalogue::release() {
  std::lock_guard lock(mutex_);
  stalled_ = false;
  changed_.notify_all();
}

bool FakeAppCatalogue::wait_for_jobs(int count) {
  std::unique_lock lock(mutex_);
  // The count runs from construction and never goes down: after two jobs, waiting for one more
  // means asking for 3.
  return changed_.wait_for(lock, kHangGuard, [&] { return jobs_ >= count; });
}

std::vector<std::string> FakeAppCatalogue::opened_ids() const {
  std::lock_guard lock(mutex_);
  return opened_ids_;
}

std::vector<std::string> FakeAppCatalogue::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<std::string> FakeAppCatalogue::icon_requests() const {
  std::lock_guard lock(mutex_);
  return icon_requests_;
}

int FakeAppCatalogue::jobs_started() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

void FakeVolumeControl::set_output_volume(std::uint8_t volume) {
  std::unique_lock lock(mutex_);
  volumes_.push_back(volume);
  changed_.notify_all();
  // Unlike a stalled catalogue job, this gives up after kHangGuard and returns even if nobody
  // released it.
  changed_.wait_for(lock, kHangGuard, [&] { return !stalled_; });
}

void FakeVolumeControl::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FakeVolumeControl::release() {
  std::lock_guard lock(mutex_);
  stalled_ = false;
  changed_.notify_all();
}

std::vector<std::uint8_t> FakeVolumeControl::wait_for_volumes(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The outcome of the wait is dropped, so a timeout returns a shorter list: asking for 3 when 2
  // were set gives those 2 after 60 seconds. The caller has to check the size.
  changed_.wait_for(lock, kHangGuard, [&] { return volumes_.size() >= count; });
  return volumes_;
}

}  // namespace tavrinel::test
