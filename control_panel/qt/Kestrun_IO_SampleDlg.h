// The main panel: 29 push BUTTONS, the GPI read-out and the three time
// lists, laid out from the panel template. The library is initialised when
// the panel is prepared, before it is first shown, and released exactly once
// when the panel window goes away.
#pragma once

#include "panel_data.h"

#include <QDialog>
#include <QIcon>

#include <array>
#include <utility>

class QAction;
class QComboBox;
class QLineEdit;
class QMenu;

// The panel classes keep the dialog framework's names (CONTRIBUTING.md).
// NOLINTBEGIN(readability-identifier-naming)
class CKestrun_IO_SampleDlg : public QDialog {
    Q_OBJECT
public:
    explicit CKestrun_IO_SampleDlg(QWidget *parent = nullptr);
    ~CKestrun_IO_SampleDlg() override;

    // Prepares and shows the panel modally; returns Accepted (OK) or
    // Rejected (Cancel) once it has ended.
    int DoModal();

    // A control by identifier (1000..1033), or nullptr.
    QWidget *control(int id) const;

    // Window-menu commands: IDM_ABOUTBOX (the low four bits are ignored)
    // opens the About box, SC_CLOSE closes the panel; others do nothing.
    void OnSysCommand(unsigned id);

    // The window menu offered on right-click on the background and Alt+Space.
    QMenu *windowMenu();

    void setVisible(bool visible) override;
    void done(int result) override;

protected:
    virtual bool OnInitDialog();
    void OnDestroy();

    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // One handler per push button, each making its button's library call;
    // messageMap binds them by identifier, in ascending order.
    template <int Id> void OnBnClicked() { RunButton(Id); }

    struct MessageEntry {
        int id;
        void (CKestrun_IO_SampleDlg::*handler)();
    };
    template <std::size_t... I>
    static constexpr std::array<MessageEntry, sizeof...(I)> ClickEntries(std::index_sequence<I...>)
    {
        using kestrun::panel::BUTTONS;
        return {{{BUTTONS[I].id, &CKestrun_IO_SampleDlg::OnBnClicked<BUTTONS[I].id>}...}};
    }
    static const std::array<MessageEntry, kestrun::panel::BUTTONS.size()> messageMap;

    void RunButton(int id);
    void MessageBox(const QString &text);
    void FillTimeList(QComboBox *list, int listId);
    void PopUpWindowMenu(const QPoint &globalPos);

    QIcon m_hIcon;
    QLineEdit *m_editGpiStatus = nullptr;
    QComboBox *m_comboWdtTime = nullptr;
    QComboBox *m_comboPowerOnTime = nullptr;
    QComboBox *m_comboPowerOffTime = nullptr;
    QList<QAction *> m_windowCommands; // Close, separator, About
    QMenu *m_windowMenu = nullptr;
    bool m_windowUp = false; // between OnInitDialog and OnDestroy
};
// NOLINTEND(readability-identifier-naming)
