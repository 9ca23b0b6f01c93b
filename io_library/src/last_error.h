// Why the calling thread's last call into the library failed: a code of
// Kestrun_IO.h and a text, kept per thread as errno is.
#pragma once

#include "Kestrun_IO.h"

#include <string_view>

namespace kestrun {

// Records a failure, or success (KESTRUN_IO_OK, no text), the text whole.
void Set_Error(int code, std::string_view text);
inline void Clear_Error() { Set_Error(KESTRUN_IO_OK, {}); }

int Last_Error();
const char *Last_Error_Text();

} // namespace kestrun
