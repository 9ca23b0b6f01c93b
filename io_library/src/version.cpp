#include <Kestrun_IO.h>

// The build's own version (the project's), which the header's macros must
// match: io_library/CMakeLists.txt refuses to configure when they differ.
extern "C" const char *Library_Version(void) { return KESTRUN_IO_LIBRARY_VERSION; }
