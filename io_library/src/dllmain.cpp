#include <windows.h>

// Loading the library touches neither the driver nor a port, and unloading
// it neither shuts the driver down nor unloads it.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
