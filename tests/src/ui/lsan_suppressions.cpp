// Fontconfig keeps its configuration and pattern caches for the life of the process (nothing calls
// FcFini at exit), which the leak checker reports; those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
