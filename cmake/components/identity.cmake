# The identity key store: the secret in the key store, or in the private key file.
tavrinel_library(identity
  SOURCES src/identity.cpp
  DEPS tv_atomic_file tv_messages tv_platform_key_store tv_secure tv_runtime PkgConfig::SODIUM)

tavrinel_test(identity_test
  SOURCES tests/identity_test.cpp
  DEPS tv_identity)
