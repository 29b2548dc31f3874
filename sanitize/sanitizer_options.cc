// Runtime options of the sanitizer builds, linked into every executable of such a build.
//
// They are compiled in rather than read from the environment because the tests start the worker
// binary as its host does, with an empty environment; a sanitizer's *_OPTIONS variable still
// overrides them where one is set. Every finding stops the process with status 66, which no
// program of ours uses, so that a test sees it as a failure even where it only checks the status.

extern "C" {

// detect_stack_use_after_return stays off: it moves the locals of instrumented frames to the heap,
// where JavaScriptCore's conservative stack scan cannot see them, so the collector could free a
// value that one of our frames still holds.
// Leak detection stays on; see __lsan_default_suppressions for what it leaves out.
__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "halt_on_error=1:exitcode=66:detect_leaks=1:detect_stack_use_after_return=0"
         ":check_initialization_order=1:strict_init_order=1:strict_string_checks=1";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "halt_on_error=1:exitcode=66:print_stacktrace=1:report_error_type=1";
}

// Debian 12's libssh2 (1.10, under libcurl's SFTP) copies overlapping memory with memcpy when it
// drops a host key method it does not know from the list libcurl prefers (libcurl names the
// rsa-sha2 ones for an RSA entry of known_hosts). That is its own code, not checked here; our
// calls into libcurl and the memory we hand it still are.
__attribute__((used, visibility("default"))) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libssh2.so\n";
}

// JavaScriptCore keeps pointers to memory that it takes with malloc inside the heap that it maps
// for itself, which LeakSanitizer does not scan, so such memory looks leaked while the engine still
// uses it (libFuzzer's check after each input shows it). Only allocations made by the engine are
// left out; what our code allocates is still checked. GLib, GIO and libsecret (the desktop
// notification and the keyring of tessary-upload) keep the type system's and the shared bus's
// memory for the life of the process, by design, and free none of it at exit. The same libssh2
// leaks the numbers of an ECDSA key it reads from a file (BN_new in its key loading, a few dozen
// bytes a login).
__attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libsecret-1\n"
         "leak:libssh2.so\n";
}

__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "halt_on_error=1:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=1";
}

// The tests' HTTP server runs in Debian's cpp-httplib, a shared library built without the
// sanitizer: ThreadSanitizer sees its memcpy and memcmp calls but not the atomics and reference
// counts that order them, and reports races between its own threads that its code does not have.
// Accesses from inside that library are not checked; our code's use of the server still is.
__attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

}  // extern "C"
