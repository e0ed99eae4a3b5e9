#pragma once

// The embedded front end: a table of brotli-compressed files, decompressed one at a time when
// the web view asks for them.

#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell_config.h"
#include "src/result.h"

namespace tavrinel::platform {

// The file at `path` ("index.html", "css/a.css"; a leading "/" is ignored), decompressed. An
// error when no such file is embedded or its bytes do not decompress.
Result<std::string> read_embedded_file(std::span<const EmbeddedFile> files, std::string_view path);

// The MIME type by file extension; "application/octet-stream" for an unknown one.
std::string_view mime_type_of(std::string_view path);

}  // namespace tavrinel::platform
