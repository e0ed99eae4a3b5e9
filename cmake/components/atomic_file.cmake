# The helper's own small files: bounded reads of regular files and crash-safe whole-file writes.
tavrinel_library(atomic_file
  SOURCES src/atomic_file.cpp)
