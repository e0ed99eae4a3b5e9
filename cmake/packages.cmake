# System libraries that several components use, declared once: a second pkg_check_modules with
# the same prefix would not redefine the imported target, so each name must mean one module set.
pkg_check_modules(TV_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(TV_QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
pkg_check_modules(TV_GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
