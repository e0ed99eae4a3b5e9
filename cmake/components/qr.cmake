# The QR code of the pairing link as SVG text.
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)

tavrinel_library(qr
  SOURCES src/qr.cpp
  DEPS tv_site PRIVATE PkgConfig::QRCODEGEN)

# Renders the SVG with rsvg-convert and reads it back with zbarimg.
tavrinel_test(qr_test
  SOURCES tests/qr_test.cpp
  DEPS tv_qr tv_test_process PkgConfig::QRCODEGEN)

tavrinel_bench(qr_bench
  SOURCES bench/qr_bench.cpp
  DEPS tv_qr)
