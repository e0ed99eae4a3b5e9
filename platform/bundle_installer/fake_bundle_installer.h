#pragma once

// A bundle installer for tests: stages into a folder the test owns, records what each swap would
// have installed (the names of the files in the new bundle) and each roll back, and can be told
// to refuse the install folder or to fail the swap.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bundle_installer/bundle_installer.h"

namespace tavrinel::platform {

class FakeBundleInstaller final : public BundleInstaller {
 public:
  explicit FakeBundleInstaller(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

  void refuse_install_folder(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  void fail_with(std::optional<ReplaceFailure> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  void fail_roll_back_with(std::optional<ReplaceFailure> failure) {
    std::lock_guard lock(mutex_);
    roll_back_failure_ = std::move(failure);
  }
  // The relative paths of every file in each bundle that was swapped in, one list per swap.
  std::vector<std::vector<std::string>> installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
  }
  int roll_backs() const { return roll_backs_; }

  Result<void> check_install_folder() override {
    std::lock_guard lock(mutex_);
    if (refusal_) {
      return make_error(*refusal_);
    }
    return {};
  }

  Result<std::filesystem::path> make_staging() override {
    const auto folder = scratch_ / ("staging-" + std::to_string(++count_));
    std::filesystem::create_directories(folder);
    return folder;
  }

  Result<void> check_new_bundle(const std::filesystem::path&, std::string_view) override {
    return {};
  }

  std::optional<ReplaceFailure> replace(const std::filesystem::path& staging) override {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(staging)) {
      if (entry.is_regular_file()) {
        files.push_back(std::filesystem::relative(entry.path(), staging).string());
      }
    }
    std::sort(files.begin(), files.end());
    std::filesystem::remove_all(staging);
    std::lock_guard lock(mutex_);
    if (failure_) {
      return failure_;
    }
    installed_.push_back(std::move(files));
    return std::nullopt;
  }

  std::optional<ReplaceFailure> roll_back() override {
    ++roll_backs_;
    std::lock_guard lock(mutex_);
    return roll_back_failure_;
  }

  void remove_leftovers() override {}

  // The note beside the install folder: one an earlier run left, or the last restart's.
  void leave_note(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    note_ = std::move(text);
  }
  std::optional<std::string> note() const {
    std::lock_guard lock(mutex_);
    return note_;
  }
  void fail_notes_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    note_failure_ = std::move(text);
  }

  Result<void> write_note(const std::filesystem::path&, std::string_view text) override {
    return put_note(text);
  }
  Result<std::optional<std::string>> read_note() override {
    std::lock_guard lock(mutex_);
    if (note_failure_) {
      return make_error(*note_failure_);
    }
    return note_;
  }
  Result<void> rewrite_note(std::string_view text) override { return put_note(text); }
  void drop_note() override {
    std::lock_guard lock(mutex_);
    note_.reset();
  }

  void discard(const std::filesystem::path& staging) override {
    std::filesystem::remove_all(staging);
  }

 private:
  Result<void> put_note(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (note_failure_) {
      return make_error(*note_failure_);
    }
    note_ = std::string(text);
    return {};
  }

  std::filesystem::path scratch_;
  std::atomic<int> count_{0};
  std::atomic<int> roll_backs_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::optional<ReplaceFailure> failure_;
  std::optional<ReplaceFailure> roll_back_failure_;
  std::vector<std::vector<std::string>> installed_;
  std::optional<std::string> note_;
  std::optional<std::string> note_failure_;
};

}  // namespace tavrinel::platform
