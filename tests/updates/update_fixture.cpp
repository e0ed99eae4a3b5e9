/*
 * Builds a small update site in one temporary folder by running real command-line tools. The
 * constructor makes certificates and keys, then starts the HTTPS server over `www`; its port
 * completes `origin_`, which `make_context` needs. Tests pack and sign a package, then put it and
 * its routes into `www`, and `requests` reads the server's log from there. The tools go through
 * `run`, which keeps a failure in `problem_`, so `problem()` must be looked at before the rest is
 * used.
 */
#include "tests/updates/update_fixture.h"

#include <fstream>
#include <sstream>

#include "platform/archive/libarchive_unpacker.h"
#include "platform/http/curl_http_client.h"
#include "src/base64.h"
#include "testing/test_dirs.h"

namespace tavrinel::test {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // `str` on an rvalue hands over the stream's buffer instead of copying it.
  return std::move(bytes).str();
}

namespace {

std::string base64_of(const std::string& text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

bool UpdateWorld::run(const std::vector<std::string>& argv) {
  // Later steps build on the files of earlier ones, so after a failure no further tool is started
  // and `problem_` keeps the first cause.
  if (!problem_.empty()) {
    return false;
  }
  const auto outcome = run_command(argv);
  if (outcome.status != 0) {
    problem_ = argv[0] + " failed (" + std::to_string(outcome.status) + "): " + outcome.error_text;
    return false;
  }
  return true;
}

MinisignKeys UpdateWorld::make_keys(const std::string& name) {
  MinisignKeys keys{folder() / (name + ".pub"), folder() / (name + ".key"), {}};
  // `-W` makes a secret key without a password, so neither this call nor a later `sign` stops at a
  // prompt. On failure `setting` stays empty.
  if (run({"minisign", "-G", "-W", "-p", keys.public_file, "-s", keys.secret_file})) {
    keys.setting = base64_of(read_text(keys.public_file));
  }
  return keys;
}

UpdateWorld::UpdateWorld() {
  installer = std::make_shared<platform::FakeBundleInstaller>(temp_.path() / "scratch");
  restarter = std::make_shared<platform::FakeRestarter>();
  const auto dir = folder();
  const std::string days = "2";
  // Both authorities are made alike, but only "ca" signs the server's certificate below. A client
  // given foreign-ca.pem therefore has to refuse the connection.
  for (const std::string ca : {"ca", "foreign-ca"}) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir / (ca + ".key"), "-out", dir / (ca + ".pem"), "-days", days,
         "-subj", "/CN=Tavrinel test " + ca});
  }
  ca_file_ = dir / "ca.pem";
  foreign_ca_file_ = dir / "foreign-ca.pem";
  {
    std::ofstream ext(dir / "server.ext");
    // The IP entry is what a client compares with the address in `origin_`. The block closes the
    // file, so openssl finds it complete.
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=127.0.0.1"});
  run({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", ca_file_, "-CAkey",
       dir / "ca.key", "-CAcreateserial", "-out", dir / "server.pem", "-days", days, "-extfile",
       dir / "server.ext"});
  // Added even when the tool failed, so that `key()` and `other_key()` refer to existing elements;
  // the order decides which is which.
  keys_.push_back(make_keys("key"));
  keys_.push_back(make_keys("other-key"));
  std::filesystem::create_directories(dir / "www");
  if (!problem_.empty()) {
    return;
  }
  auto server = ChildProcess::start({"/usr/bin/python3",
                                     (test::source_dir() / "tests/updates/feed_server.py").string(),
                                     dir / "www", dir / "server.pem", dir / "server.key"});
  if (!server) {
    problem_ = "cannot start the feed server: " + server.error().message;
    return;
  }
  server_ = std::move(*server);
  // The server names its port in its first line of output, so the origin is known only after that
  // line has arrived.
  const auto port = next_line(*server_);
  if (!port) {
    problem_ = "the feed server did not start: " + port.error().message;
    return;
  }
  origin_ = "https://127.0.0.1:" + *port;
}

void UpdateWorld::set_routes(const nlohmann::json& routes) {
  const auto temporary = folder() / "www" / "routes.json.new";
  {
    std::ofstream file(temporary);
    file << routes.dump();
  }
  // A rename within one folder replaces the old table in a single step: the server reads either
  // the old routes or the new ones, never half a file. The block above has closed the file by
  // then.
  std::filesystem::rename(temporary, folder() / "www" / "routes.json");
}

void UpdateWorld::write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(folder() / "www" / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> UpdateWorld::read_file(const std::string& name) const {
  // A file that cannot be read gives an empty vector.
  const auto text = read_text(folder() / "www" / name);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<nlohmann::json> UpdateWorld::requests() const {
  std::vector<nlohmann::json> lines;
  std::ifstream file(folder() / "www" / "requests.log");
  for (std::string line; std::getline(file, line);) {
    // A line that is not valid JSON throws here; without a log the result is empty.
    lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

std::vector<std::uint8_t> UpdateWorld::make_package(
    const std::map<std::string, std::string>& files) {
  // `sign` raises the same counter, so names don't repeat: a first package is "package-1", and
  // signing it next writes "signed-2".
  const auto source = folder() / ("package-" + std::to_string(++packages_));
  auto with_marker = files;
  // `emplace` leaves an entry that is already there, so a test can pass a marker of its own in
  // `files`.
  with_marker.emplace(kInstallMarkerName, install_marker_text("linux-x86_64") + "\n");
  for (const auto& [name, content] : with_marker) {
    const auto path = source / "tavrinel-helper" / name;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before tar reads it.
    std::ofstream(path, std::ios::binary) << content;
  }
  return pack(source);
}

std::vector<std::uint8_t> UpdateWorld::pack(const std::filesystem::path& source,
                                            const std::vector<std::string>& more) {
  // Lies beside the source folder, not in it: ".../package-1" becomes ".../package-1.tar.gz".
  const auto archive = source.string() + ".tar.gz";
  // gzip's fastest level: a sanitizer build's program is tens of megabytes, and the packages'
  // size does not matter here.
  std::vector<std::string> argv = {
      "tar", "--sort=name",   "--sparse",       "--use-compress-program=gzip -1", "-cf", archive,
      "-C",  source.string(), "tavrinel-helper"};
  argv.insert(argv.end(), more.begin(), more.end());
  // The result is not checked here: a failure shows in `problem_`, and an archive that was never
  // made gives no bytes.
  run(argv);
  const auto text = read_text(archive);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string UpdateWorld::sign(const std::vector<std::uint8_t>& package, const MinisignKeys& keys,
                              bool legacy, const std::string& trusted_comment) {
  const auto file = folder() / ("signed-" + std::to_string(++packages_));
  {
    // minisign signs a file, not memory, so the package is written out and closed first.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(package.data()),
              static_cast<std::streamsize>(package.size()));
  }
  std::vector<std::string> argv = {"minisign", "-S",           "-s", keys.secret_file,
                                   "-m",       file,           "-x", file.string() + ".minisig",
                                   "-t",       trusted_comment};
  if (legacy) {
    argv.push_back("-l");
  }
  run(argv);
  // The whole text of the signature file is encoded, comment lines included.
  return base64_of(read_text(file.string() + ".minisig"));
}

std::shared_ptr<UpdateContext> UpdateWorld::make_context(rt::Runtime& runtime,
                                                         const std::filesystem::path& ca) const {
  auto context = std::make_shared<UpdateContext>();
  context->updates = std::make_shared<Updates>();
  context->settings = updater_settings_for_this_system(key().setting, "1.0.0");
  // Fixed whatever machine runs the tests, to match the "linux-x86_64" marker that `make_package`
  // adds.
  context->settings.arch = "x86_64";
  context->settings.platform_keys = {"linux-x86_64"};
  context->services.http = std::make_shared<platform::CurlHttpClient>(ca);
  // Takes its limits from the settings, so these must be filled in first.
  context->services.archive =
      std::make_shared<platform::LibarchiveUnpacker>(context->settings.limits.unpacked);
  // Shared with the world's public members, so a test can reach the same fakes that the context
  // uses.
  context->services.installer = installer;
  context->services.restarter = restarter;
  // Holds its own copy of the address, taken now.
  context->site_url = [site = origin_ + "/site"] { return site; };
  // A plain pointer: the runtime must outlive each use of it through the context.
  context->runtime = &runtime;
  return context;
}

}  // namespace tavrinel::test
