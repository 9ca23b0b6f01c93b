#include "last_error.h"

#include <string>

namespace kestrun {

namespace {

// Whole, however long: a reason comes after the paths it names, and a path
// can be as long as the system allows (several, in one text).
thread_local int lastCode = KESTRUN_IO_OK;
thread_local std::string lastText;

} // namespace

void Set_Error(int code, std::string_view text)
{
    lastCode = code;
    lastText.assign(text);
}

int Last_Error() { return lastCode; }
const char *Last_Error_Text() { return lastText.c_str(); }

} // namespace kestrun

extern "C" int Library_Last_Error(void) { return kestrun::Last_Error(); }
extern "C" const char *Library_Last_Error_Text(void) { return kestrun::Last_Error_Text(); }
