// Allocations that the desktop libraries keep for the life of the process (font caches of
// fontconfig, also from a GTK start that finds no display; GTK's and GLib's type and style data) are not the popover's leaks: the leak checker
// of the sanitizer build is told to pass over them, and over nothing of ours.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libgtk-4.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n";
}

// The desktop libraries and the modules they load are built without frame pointers: the slow
// unwinder finds the library an allocation came from, so the suppressions above can match it.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
