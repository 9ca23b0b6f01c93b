#include "last_error.h"

#include <algorithm>
#include <cstring>

namespace kestrun {

namespace {

// Plain arrays, so that a thread's copy needs no destructor and costs
// nothing to set up in a library that programs load at run time.
constexpr std::size_t TEXT_SIZE = 512;
thread_local int lastCode = KESTRUN_IO_OK;
thread_local char lastText[TEXT_SIZE];

} // namespace

void Set_Error(int code, std::string_view text)
{
    lastCode = code;
    const std::size_t length = std::min(text.size(), TEXT_SIZE - 1);
    if (length != 0)
        std::memcpy(lastText, text.data(), length);
    lastText[length] = '\0';
}

int Last_Error() { return lastCode; }
const char *Last_Error_Text() { return lastText; }

} // namespace kestrun

extern "C" int Library_Last_Error(void) { return kestrun::Last_Error(); }
extern "C" const char *Library_Last_Error_Text(void) { return kestrun::Last_Error_Text(); }
