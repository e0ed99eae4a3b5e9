#pragma once

// What the update tests share: a throwaway CA with a certificate for 127.0.0.1, a real HTTPS
// server answering from a route table, minisign key pairs made by the minisign tool, packages
// made by tar, and the update context wired to the real HTTPS client and unpacker with a fake
// bundle installer and restarter.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bundle_installer/fake_bundle_installer.h"
#include "platform/restarter/fake_restarter.h"
#include "src/runtime/runtime.h"
#include "src/updates.h"
#include "testing/skip_unless_ci.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {

// The whole file, read in blocks: a sanitizer build's program is tens of megabytes, and a
// character at a time through the stream's iterator took most of a test's minute. Empty when
// the file cannot be read.
std::string read_text(const std::filesystem::path& path);

// A minisign key pair made with `minisign -G -W`.
struct MinisignKeys {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The updater setting: base64 of the public key file's text.
  std::string setting;
};

class UpdateWorld {
 public:
  // Makes the CAs, the certificate, two key pairs and starts the server. `problem()` says what
  // failed when something could not be made.
  UpdateWorld();

  const std::string& problem() const { return problem_; }
  const std::filesystem::path& folder() const { return temp_.path(); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& foreign_ca_file() const { return foreign_ca_file_; }
  // "https://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }
  // Where the feed of target "linux" is asked for, with the site at origin()/site.
  std::string feed_path() const { return "/site/updates/linux.json"; }
  const MinisignKeys& key() const { return keys_[0]; }
  const MinisignKeys& other_key() const { return keys_[1]; }

  // Serves `routes` ({"/path": {"status": ..., "file": ..., "delay": ...}}) from now on.
  void set_routes(const nlohmann::json& routes);
  void write_file(const std::string& name, const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> read_file(const std::string& name) const;
  // The request lines the server logged, oldest first.
  std::vector<nlohmann::json> requests() const;

  // A gzip-compressed tar of one folder "tavrinel-helper" with these files (relative path to
  // content) and the release marker for "linux-x86_64".
  std::vector<std::uint8_t> make_package(const std::map<std::string, std::string>& files);
  // A gzip-compressed tar of the folder "tavrinel-helper" in `source`, as it stands (modes,
  // symbolic links and holes included), with the arguments `more` given to tar after it.
  std::vector<std::uint8_t> pack(const std::filesystem::path& source,
                                 const std::vector<std::string>& more = {});
  // The feed's "signature" text of `package` under `keys` with the trusted comment of a release
  // (by default version 2.0.0 for "linux-x86_64"): legacy "Ed" or prehashed "ED".
  std::string sign(const std::vector<std::uint8_t>& package, const MinisignKeys& keys,
                   bool legacy = false,
                   const std::string& trusted_comment = release_trusted_comment("2.0.0",
                                                                                "linux-x86_64"));

  // An update context on the real HTTPS client trusting `ca`, the real unpacker, the fakes
  // below, version "1.0.0", target "linux" and platform key "linux-x86_64".
  std::shared_ptr<UpdateContext> make_context(rt::Runtime& runtime,
                                              const std::filesystem::path& ca) const;

  std::shared_ptr<platform::FakeBundleInstaller> installer;
  std::shared_ptr<platform::FakeRestarter> restarter;

 private:
  bool run(const std::vector<std::string>& argv);
  MinisignKeys make_keys(const std::string& name);

  TempHome temp_;
  std::string problem_;
  std::filesystem::path ca_file_;
  std::filesystem::path foreign_ca_file_;
  std::unique_ptr<ChildProcess> server_;
  std::string origin_;
  std::vector<MinisignKeys> keys_;
  int packages_ = 0;
};

template <class T>
rt::Task<std::optional<T>> as_optional(rt::Task<T> task) {
  co_return co_await std::move(task);
}

// Runs a task to its end from the test's thread (for results that have no empty state).
template <class T>
T run_to_end(rt::Runtime& runtime, rt::Task<T> task) {
  return *runtime.block_on(as_optional(std::move(task)));
}

// Skips the test when the world could not be made, or fails it when CI is set.
#define REQUIRE_UPDATE_WORLD(world)      \
  do {                                   \
    if (!(world).problem().empty()) {    \
      SKIP_UNLESS_CI((world).problem()); \
    }                                    \
  } while (false)

}  // namespace tavrinel::test
