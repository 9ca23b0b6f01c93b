// The About box, opened from the panel's system menu.
#pragma once

#include "dialog.h"

// The panel classes keep the dialog framework's names (CONTRIBUTING.md).
// NOLINTBEGIN(readability-identifier-naming)
class CAboutDlg : public kestrun::win32::Dialog {
public:
    CAboutDlg();
    ~CAboutDlg() override = default;

protected:
    const kestrun::win32::MessageMap *GetMessageMap() const override;
    void DoDataExchange(kestrun::win32::DataExchange &dx) override;

private:
    static const kestrun::win32::MessageMap messageMap;
};
// NOLINTEND(readability-identifier-naming)
