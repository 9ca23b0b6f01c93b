#include "Kestrun_IO_SampleApp.h"

// The one application object, constructed before the program's entry runs.
static CKestrun_IO_SampleApp theApp;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return kestrun::win32::WinApp::Current()->Run(); }
