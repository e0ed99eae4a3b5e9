// Compiles nothing of its own: the target exists to make the tests' precompiled header.
