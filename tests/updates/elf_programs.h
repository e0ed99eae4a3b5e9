#pragma once

// Programs for the install tests: a small real program of this machine (the system's echo, which
// prints its arguments), and copies of a program that a swap must refuse or that cannot start.

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace tavrinel::test {

inline constexpr const char* kEchoProgram = "/usr/bin/echo";

inline std::string program_for_this_machine() {
  std::ifstream file(kEchoProgram, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The same program with the ELF machine of another architecture.
inline std::string for_another_machine(std::string program) {
  Elf64_Ehdr header{};
  std::memcpy(&header, program.data(), sizeof header);
  header.e_machine = header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  std::memcpy(program.data(), &header, sizeof header);
  return program;
}

// The same program asking for a dynamic loader that does not exist, so that its exec fails
// although it is a well-formed program for this machine. Empty when it has no loader to change.
inline std::string with_missing_loader(std::string program) {
  Elf64_Ehdr header{};
  std::memcpy(&header, program.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, program.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
    if (segment.p_type == PT_INTERP && segment.p_filesz > 2) {
      // The path ends with a NUL; its last character becomes one no loader's name ends with.
      program[segment.p_offset + segment.p_filesz - 2] = '~';
      return program;
    }
  }
  return {};
}

// The same program needing a C library this system lacks, so that the dynamic loader refuses to
// start it with status 127. Empty when it names no C library.
inline std::string with_missing_library(std::string program) {
  const std::string needed("libc.so.6", sizeof "libc.so.6");  // with its NUL
  const auto at = program.find(needed);
  if (at == std::string::npos) {
    return {};
  }
  for (auto next = at; next != std::string::npos; next = program.find(needed, next)) {
    program[next + needed.size() - 2] = '9';
  }
  return program;
}

}  // namespace tavrinel::test
