// The library's machine-wide lock, taken away: linked into the library in
// place of io_library/src/machine_lock_posix.cpp for Kestrun_IO_unlocked
// alone, which measures what that lock costs. Never shipped.
#include "platform.h"

namespace kestrun::platform {

bool Machine_Lock_Open(const char *) { return true; }
void Machine_Lock_Close() {}
bool Machine_Lock_Acquire() { return true; }
void Machine_Lock_Release() {}

} // namespace kestrun::platform
