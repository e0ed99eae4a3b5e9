# The QR code of the pairing link as SVG text.

tavrinel_library(qr
  SOURCES src/qr.cpp
  DEPS tv_site PRIVATE PkgConfig::TV_QRCODEGEN)

# Renders the SVG with rsvg-convert and reads it back with zbarimg.
tavrinel_test(qr_test
  SOURCES tests/qr_test.cpp
  DEPS tv_qr tv_test_process PkgConfig::TV_QRCODEGEN)

tavrinel_bench(qr_bench
  SOURCES bench/qr_bench.cpp
  DEPS tv_qr)
