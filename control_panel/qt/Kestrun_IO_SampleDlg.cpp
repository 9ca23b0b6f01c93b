#include "Kestrun_IO_SampleDlg.h"

#include "AboutDlg.h"
#include "Kestrun_IO.h"
#include "Kestrun_IO_SampleApp.h"
#include "dialog_template.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDebug>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

using namespace kestrun::panel;

const std::array<CKestrun_IO_SampleDlg::MessageEntry, BUTTONS.size()> CKestrun_IO_SampleDlg::messageMap =
    ClickEntries(std::make_index_sequence<BUTTONS.size()>());

CKestrun_IO_SampleDlg::CKestrun_IO_SampleDlg(QWidget *parent)
    // A window of its own (own task-bar entry) with a caption and a close
    // box, no minimise or maximise box; the template fixes its size.
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_hIcon(CKestrun_IO_SampleApp::icon())
{
    Build_Dialog(*this, MAIN_PANEL, m_hIcon);

    m_editGpiStatus = qobject_cast<QLineEdit *>(control(IDC_GPI_STATUS));
    m_comboWdtTime = qobject_cast<QComboBox *>(control(IDC_WDT_TIME));
    m_comboPowerOnTime = qobject_cast<QComboBox *>(control(IDC_POWER_ON_TIME));
    m_comboPowerOffTime = qobject_cast<QComboBox *>(control(IDC_POWER_OFF_TIME));
    m_editGpiStatus->setAccessibleName(QStringLiteral("GPI status"));
    m_comboWdtTime->setAccessibleName(QStringLiteral("WDT time-out"));
    m_comboPowerOnTime->setAccessibleName(QStringLiteral("Power on delay time"));
    m_comboPowerOffTime->setAccessibleName(QStringLiteral("Power off delay time"));

    for (const MessageEntry &entry : messageMap)
        connect(qobject_cast<QPushButton *>(control(entry.id)), &QPushButton::clicked, this, entry.handler);

    // Linux windows have no system menu a program can extend, so the panel
    // offers its own window menu (made when first opened).
    auto *altSpace = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
    connect(altSpace, &QShortcut::activated, this, [this] { PopUpWindowMenu(mapToGlobal(QPoint(0, 0))); });
    // The shortcut fires only while the panel is the active window. When it
    // is not (after a modal box has closed, with no window manager to hand
    // the activation back), Alt+Space reaches the focused control, and a
    // push button takes Space with any modifier as a press: a write to the
    // board. The controls' own keys are therefore screened here.
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);
}

CKestrun_IO_SampleDlg::~CKestrun_IO_SampleDlg()
{
    if (m_windowUp)
        OnDestroy();
}

int CKestrun_IO_SampleDlg::DoModal() { return exec(); }

QWidget *CKestrun_IO_SampleDlg::control(int id) const { return Find_Control(*this, id); }

void CKestrun_IO_SampleDlg::setVisible(bool visible)
{
    // Each time the window comes up it is prepared first, while still
    // hidden: the start-up failure message comes before the panel is seen.
    const bool comingUp = visible && !m_windowUp;
    if (comingUp) {
        m_windowUp = true;
        const bool defaultFocus = OnInitDialog();
        QDialog::setVisible(true);
        if (defaultFocus)
            control(MAIN_PANEL.controls.front().id)->setFocus(Qt::TabFocusReason);
        return;
    }
    QDialog::setVisible(visible);
}

bool CKestrun_IO_SampleDlg::OnInitDialog()
{
    qDeleteAll(m_windowCommands);
    m_windowCommands.clear();
    const auto command = [this](const QString &caption, unsigned id) {
        auto *action = new QAction(caption, this);
        action->setData(id);
        connect(action, &QAction::triggered, this, [this, id] { OnSysCommand(id); });
        return action;
    };
    auto *separator = new QAction(this);
    separator->setSeparator(true);
    m_windowCommands = {command(To_QString(texts::CLOSE_MENU_ITEM) + QStringLiteral("\tAlt+F4"), SC_CLOSE), separator,
                        command(To_QString(texts::ABOUT_MENU_ITEM), IDM_ABOUTBOX)};
    if (m_windowMenu != nullptr) {
        m_windowMenu->clear();
        m_windowMenu->addActions(m_windowCommands);
    }

    setWindowIcon(m_hIcon);

    if (Library_Initial() == 0) {
        // The box says only that it failed; why goes to the log.
        qWarning("Kestrun_IO_Sample: %s", Library_Last_Error_Text());
        MessageBox(To_QString(texts::INIT_FAILED));
    }

    // Shown before any read: the panel reads no input at start.
    m_editGpiStatus->setText(To_QString(texts::INITIAL_READ_OUT));
    FillTimeList(m_comboWdtTime, IDC_WDT_TIME);
    FillTimeList(m_comboPowerOnTime, IDC_POWER_ON_TIME);
    FillTimeList(m_comboPowerOffTime, IDC_POWER_OFF_TIME);
    return true;
}

void CKestrun_IO_SampleDlg::FillTimeList(QComboBox *list, int listId)
{
    // Inserted by index and never sorted: index i must stay time code i.
    list->clear();
    const TimeList &times = *Time_List(listId);
    for (int i = 0; i < static_cast<int>(times.size()); ++i)
        list->insertItem(i, To_QString(times[static_cast<std::size_t>(i)]));
    list->setCurrentIndex(0);
}

void CKestrun_IO_SampleDlg::done(int result)
{
    QDialog::done(result);
    if (m_windowUp)
        OnDestroy();
}

void CKestrun_IO_SampleDlg::OnDestroy()
{
    m_windowUp = false;
    Library_Release();
}

void CKestrun_IO_SampleDlg::keyPressEvent(QKeyEvent *event)
{
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter presses the focused push button; anywhere else (the
            // read-out, a list whose list part is closed) it is OK. An open
            // list takes Enter and Escape itself and never gets here.
            if (auto *button = qobject_cast<QPushButton *>(focusWidget()))
                button->click();
            else
                accept();
            return;
        case Qt::Key_Escape: reject(); return;
        default: break;
        }
    }
    QDialog::keyPressEvent(event);
}

bool CKestrun_IO_SampleDlg::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Space && (key->modifiers() & Qt::AltModifier)) {
            if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
                PopUpWindowMenu(mapToGlobal(QPoint(0, 0)));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CKestrun_IO_SampleDlg::contextMenuEvent(QContextMenuEvent *event)
{
    if (childAt(event->pos()) == nullptr)
        PopUpWindowMenu(event->globalPos());
}

QMenu *CKestrun_IO_SampleDlg::windowMenu()
{
    if (m_windowMenu == nullptr) {
        m_windowMenu = new QMenu(this);
        m_windowMenu->addActions(m_windowCommands);
    }
    return m_windowMenu;
}

void CKestrun_IO_SampleDlg::PopUpWindowMenu(const QPoint &globalPos) { windowMenu()->popup(globalPos); }

void CKestrun_IO_SampleDlg::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.DoModal();
    } else if (id == SC_CLOSE) {
        close(); // the close request, which a dialog turns into Cancel
    }
}

void CKestrun_IO_SampleDlg::MessageBox(const QString &message)
{
    // Caption: the application name; OK only; no icon; owned by the panel.
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), message, QMessageBox::Ok, this);
    box.exec();
}

void CKestrun_IO_SampleDlg::RunButton(int id)
{
    struct View final : PanelView {
        CKestrun_IO_SampleDlg &dlg;
        explicit View(CKestrun_IO_SampleDlg &d) : dlg(d) {}
        int List_Selection(int listId) override
        {
            return qobject_cast<QComboBox *>(dlg.control(listId))->currentIndex();
        }
        void Show(ShowIn where, std::string_view message) override
        {
            if (where == ShowIn::ReadOutField)
                dlg.m_editGpiStatus->setText(To_QString(message));
            else
                dlg.MessageBox(To_QString(message));
        }
    } view(*this);
    Run_Button(*Find_Button(id), view);
}
