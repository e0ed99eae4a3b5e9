#!/bin/sh
# Compiler launcher of the precompiled header: removes the file being made (the argument after
# -o) and runs the rest of the command line. CMake makes the header with a command that includes
# the very header it precompiles, so a previous .gch would otherwise be read by GCC and hashed
# by ccache, and each remake would get a cache key of its own instead of the one every fresh
# build tree (a clone in another folder) computes.
previous=
for argument in "$@"; do
  if [ "$previous" = "-o" ]; then
    rm -f "$argument"
  fi
  previous=$argument
done
exec "$@"
