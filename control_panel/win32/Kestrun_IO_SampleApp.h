// The application object of the Windows panel: common controls, then the
// panel run modally as the program's whole life.
#pragma once

#include "dialog.h"

// The panel classes keep the dialog framework's names (CONTRIBUTING.md).
// NOLINTBEGIN(readability-identifier-naming)
class CKestrun_IO_SampleApp : public kestrun::win32::WinApp {
public:
    CKestrun_IO_SampleApp() = default;
    ~CKestrun_IO_SampleApp() override = default;

    // Always FALSE, after the panel has ended: the program ends with it.
    BOOL InitInstance() override;
};
// NOLINTEND(readability-identifier-naming)
