#pragma once

// Claims as files in the user's private runtime folder: `<name>.lock`, locked with flock for as
// long as the holder runs (the kernel lets go of it when the process ends, however it ends, so a
// file left by a crash is no claim), and `<name>.sock`, a local socket on which the holder answers
// "show" with "ok". The folder is $XDG_RUNTIME_DIR when that is a folder of the user's own that
// nobody else may enter, else `tavrinel-helper-<uid>` in the temporary folder, made with mode 0700
// and checked the same way. Both descriptors are close-on-exec: a program that replaces the
// holder by exec takes the claim again as its first step.

#include <filesystem>
#include <memory>

#include "platform/instance/instance_claim.h"
#include "platform/paths/paths.h"

namespace tavrinel::platform {

// The folder the claims live in, made when missing; an error when no private one can be had.
Result<std::filesystem::path> private_runtime_folder(const EnvLookup& env = process_env);

// The claims in `folder`, which must be private to the user.
std::unique_ptr<InstanceClaims> make_folder_claims(std::filesystem::path folder);

}  // namespace tavrinel::platform
