/*
 * Finds one file of the embedded table by path, unpacks its brotli bytes into a string, and picks
 * a MIME type from a path's extension. Nothing is cached: a lookup that matches makes and frees
 * its own decoder, so asking twice decompresses twice.
 */
#include "platform/shell/embedded_files.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <utility>

namespace tavrinel::platform {

Result<std::string> read_embedded_file(std::span<const EmbeddedFile> files, std::string_view path) {
  // Strips every leading slash, so "//index.html" finds "index.html"; the errors below name the
  // stripped path.
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  for (const EmbeddedFile& file : files) {
    if (file.path != path) {
      continue;
    }
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
      return make_error("out of memory for the decoder");
    }
    std::string out;
    std::array<std::uint8_t, 16384> buffer;
    const std::uint8_t* next_in = file.brotli.data();
    std::size_t available_in = file.brotli.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::uint8_t* next_out = buffer.data();
      std::size_t available_out = buffer.size();
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      // Only what this pass wrote counts: with 16000 of the 16384 bytes still free, 384 are
      // appended.
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Truncated data ends the loop asking for more input, which is an error here too; the partial
    // output is dropped.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
      return make_error("embedded file " + std::string(path) + " does not decompress");
    }
    return out;
  }
  return make_error("no embedded file " + std::string(path));
}

std::string_view mime_type_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
      {".woff2", "font/woff2"},  {".ico", "image/x-icon"},
  };
  // The match is case-sensitive. "a.json" does not end in ".js", so the order of the table does
  // not matter.
  for (const auto& [extension, type] : kTypes) {
    if (path.size() >= extension.size() && path.ends_with(extension)) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tavrinel::platform
