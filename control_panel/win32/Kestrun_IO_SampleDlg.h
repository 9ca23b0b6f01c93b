// The main panel: 29 push BUTTONS, the GPI read-out and the three time
// lists of template IDD_MAIN_PANEL. The library is initialised while the
// panel is prepared, before it is shown, and released when its window is
// destroyed.
#pragma once

#include "dialog.h"

namespace kestrun::win32 {
// Where a minimised window draws its icon along one axis: centred, with
// C++'s division truncating toward zero (w = 30, cx = 32 gives 0, not -1).
constexpr int Icon_Offset(int clientExtent, int iconExtent) { return (clientExtent - iconExtent + 1) / 2; }
} // namespace kestrun::win32

// The panel classes keep the dialog framework's names (CONTRIBUTING.md).
// NOLINTBEGIN(readability-identifier-naming)
class CKestrun_IO_SampleDlg : public kestrun::win32::Dialog {
public:
    explicit CKestrun_IO_SampleDlg(HWND parent = nullptr);
    ~CKestrun_IO_SampleDlg() override = default;

protected:
    const kestrun::win32::MessageMap *GetMessageMap() const override;
    void DoDataExchange(kestrun::win32::DataExchange &dx) override;
    BOOL OnInitDialog() override;

    HICON m_hIcon;
    kestrun::win32::Edit m_editGpiStatus;
    kestrun::win32::ComboBox m_comboWdtTime;
    kestrun::win32::ComboBox m_comboPowerOnTime;
    kestrun::win32::ComboBox m_comboPowerOffTime;

private:
    // The table's entries: the window messages and every push button of
    // the panel data, each to its own handler.
    static std::span<const kestrun::win32::MessageEntry> Entries();
    static const kestrun::win32::MessageMap messageMap;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnDestroy();

    // One handler per push button, each making its button's library call;
    // the message table binds them by identifier, in ascending order.
    template <int Id> void OnBnClicked() { RunButton(Id); }

    // Makes button id's library call (its binding in the panel data) and
    // shows the result where the binding says.
    void RunButton(int id);
    void FillTimeList(kestrun::win32::ComboBox &list, int listId);
};
// NOLINTEND(readability-identifier-naming)
