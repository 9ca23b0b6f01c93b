#include "Kestrun_IO_SampleApp.h"

#include "Kestrun_IO_SampleDlg.h"

#include <commctrl.h>

BOOL CKestrun_IO_SampleApp::InitInstance()
{
    // The result is not looked at: without the common controls the panel's
    // standard controls still work.
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    WinApp::InitInstance();
    SetRegistryKey("Local AppWizard-Generated Applications");

    CKestrun_IO_SampleDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal(); // OK, Cancel or -1: all end the program alike
    m_pMainWnd = nullptr;
    return FALSE;
}
