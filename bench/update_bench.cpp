// What an installation costs once the package is in: the minisign check of the package in both
// signature forms, and unpacking it, for packages of typical sizes.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/archive/libarchive_unpacker.h"
#include "src/minisign.h"
#include "tests/updates/minisign_signer.h"

namespace tavrinel {
namespace {

std::vector<std::uint8_t> package_of(std::size_t bytes) {
  std::vector<std::uint8_t> package(bytes);
  randombytes_buf(package.data(), package.size());
  return package;
}

// Shared body of both signature forms. Key, package and signature are made once before the loop,
// so only the check itself is timed, and a failed check ends the run instead of reporting a
// misleading speed.
void verify(benchmark::State& state, bool prehashed) {
  const test::MinisignSigner signer;
  const auto key = minisign_public_key_from_setting(signer.setting());
  const auto package = package_of(static_cast<std::size_t>(state.range(0)));
  const auto signature = signer.sign(package, prehashed, "tavrinel-helper 2.0.0 linux-x86_64");
  for (auto _ : state) {
    auto outcome = minisign_verify(*key, signature, package);
    if (!outcome) {
      state.SkipWithError("the signature did not verify");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void verify_prehashed(benchmark::State& state) {
  verify(state, true);
}
void verify_legacy(benchmark::State& state) {
  verify(state, false);
}
// The sizes are 1 MiB and 64 MiB, the same for both forms so that their figures can be compared.
BENCHMARK(verify_prehashed)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(verify_legacy)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// A bundle of `files` files of 256 KiB each (random, so gzip cannot shrink them).
std::vector<std::uint8_t> bundle_archive(int files) {
  // libarchive writes into this fixed buffer and cannot enlarge it, so each file gets 300 KiB for
  // its 256 KiB of content, plus one spare share for headers and the archive's end. Four files get
  // 1,500 KiB for 1,024 KiB of content.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(files + 1) * (300 << 10));
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  const auto content = package_of(256 << 10);
  for (int i = 0; i < files; ++i) {
    archive_entry* entry = archive_entry_new();
    const std::string name = "tavrinel-helper/file-" + std::to_string(i);
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size goes into the tar header, so it must be set before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream; used is final only after
  // this, so the buffer is trimmed afterwards.
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

void unpack(benchmark::State& state) {
  const auto archive = bundle_archive(static_cast<int>(state.range(0)));
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrinel-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so root may be taken from pattern only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root = pattern;
  // Both limits lie well above the largest run, 128 files and 32 MiB, so they never end a round.
  platform::LibarchiveUnpacker unpacker(
      {.max_bytes = std::uint64_t{1} << 30, .max_entries = 10'000});
  int round = 0;
  for (auto _ : state) {
    // A new number each round gives the unpacker an empty folder every time.
    const auto folder = root / std::to_string(++round);
    std::filesystem::create_directories(folder);
    if (!unpacker.unpack(archive, folder)) {
      state.SkipWithError("unpacking failed");
      // Leaves the loop rather than the function, so the temporary root is still removed below.
      break;
    }
    // Deleting the unpacked files is kept out of the time; creating the empty folder above is part
    // of it.
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  // Counts unpacked content, not archive size: with 4 files, each round adds 1 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          (256 << 10));
}
BENCHMARK(unpack)->Arg(4)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
