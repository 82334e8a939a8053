// Linked into the prebuilt binaries only. Debian's static libpng16.a is
// built position-independent for executables: its default message handlers
// (pngerror.o) reach `stderr` PC-relative, which a shared object cannot
// resolve against the C library. The binary therefore carries its own
// hidden `stderr`, pointing at the C library's standard error stream object;
// libpng's "libpng error: ..." lines go where they always went. This file
// includes no C header, so that its `stderr` is the only one it sees.
struct _IO_FILE;

extern "C" {
extern struct _IO_FILE _IO_2_1_stderr_;  // glibc's standard error FILE
__attribute__((visibility("hidden"))) struct _IO_FILE* stderr = &_IO_2_1_stderr_;
}
