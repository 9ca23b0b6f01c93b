// The control panel on the simulated board, through the real library. ctest
// runs this program under `kestrun-sim run` on a fresh state file; the tests
// drive the board's inputs and faults and read its trace of driver calls
// through that same file. Modal boxes are closed by a timer started before
// they open.
#include "AboutDlg.h"
#include "Kestrun_IO_SampleApp.h"
#include "Kestrun_IO_SampleDlg.h"
#include "dialog_template.h"
#include "kestrun_sim/simulated_board.h"
#include "panel_data.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace sim = kestrun::sim;
using namespace kestrun::panel;
using sim::Entry;

namespace {

sim::Board &Sim_Board()
{
    static const std::unique_ptr<sim::Board> b = sim::Board::Open(sim::Resolve_State_Path());
    return *b;
}

// The driver calls since the last clear; the board's own watchdog resets
// are not calls.
std::vector<sim::TraceEntry> Driver_Calls()
{
    std::vector<sim::TraceEntry> calls;
    for (const sim::TraceEntry &e : Sim_Board().Trace())
        if (e.entry != Entry::WatchdogReset)
            calls.push_back(e);
    return calls;
}

int Count_Of(Entry entry)
{
    int n = 0;
    for (const sim::TraceEntry &e : Driver_Calls())
        n += e.entry == entry;
    return n;
}

// Runs `handle` once a modal window of type T is the active modal widget.
// Started before the code that opens it; stop() it when nothing may open.
template <typename T> class WhenModal {
public:
    explicit WhenModal(std::function<void(T *)> handle)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this, handle = std::move(handle)] {
            auto *modal = qobject_cast<T *>(QApplication::activeModalWidget());
            if (modal == nullptr || !modal->isVisible())
                return;
            timer_.stop();
            fired_ = true;
            handle(modal);
        });
        timer_.start(10);
    }
    bool Fired() const { return fired_; }

private:
    QTimer timer_;
    bool fired_ = false;
};

// A message box as the panel shows it, and OK pressed on it.
struct SeenBox {
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::Information;
    QList<QAbstractButton *>::size_type buttons = 0;
    QWidget *parent = nullptr;
    bool panelVisible = true;
};

SeenBox Accept_Box(QMessageBox *box, const QWidget *panel)
{
    SeenBox seen{box->text(),           box->windowTitle(),  box->icon(),
                 box->buttons().size(), box->parentWidget(), panel->isVisible()};
    box->button(QMessageBox::Ok)->click();
    return seen;
}

QPushButton *Push_Button(const CKestrun_IO_SampleDlg &panel, int id)
{
    return qobject_cast<QPushButton *>(panel.control(id));
}

QComboBox *Drop_Down_List(const CKestrun_IO_SampleDlg &panel, int id)
{
    return qobject_cast<QComboBox *>(panel.control(id));
}

// Where a button's register sits: in I/O space, or in the configuration
// bank behind the index/data ports 0x72/0x73.
enum class Reg { Direct, Bank };

} // namespace

Q_DECLARE_METATYPE(Reg)

// QtTest finds the test functions by their names (init, cleanup, name_data).
// NOLINTBEGIN(readability-identifier-naming)
class PanelTest : public QObject {
    Q_OBJECT
public:
    explicit PanelTest(QString configHome) : configHome_(std::move(configHome)) {}

private:
    std::unique_ptr<CKestrun_IO_SampleDlg> panel_;
    QString configHome_;

    void Open_Panel()
    {
        panel_ = std::make_unique<CKestrun_IO_SampleDlg>();
        panel_->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel_.get()));
        Sim_Board().Clear_Trace();
    }

private Q_SLOTS:
    void init() { Sim_Board().Reset(); }
    void cleanup() { panel_.reset(); }

    void cleanupTestCase()
    {
        // Nothing of the panel's is kept from one run to the next.
        QCOMPARE(QDir(configHome_).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void templateLaidOutFromDialogUnits()
    {
        Open_Panel();
        const DialogUnits units(panel_->font());
        QCOMPARE(panel_->windowTitle(), QStringLiteral("Kestrun_IO_Sample"));
        QCOMPARE(panel_->size(), units.To_Pixels(421, 158));
        QCOMPARE(panel_->minimumSize(), panel_->maximumSize());
        const Qt::WindowFlags flags = panel_->windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window); // its own task-bar entry

        QCOMPARE(MAIN_PANEL.controls.size(), 33u);
        QVERIFY(panel_->control(1018) == nullptr);
        const QWidget *previous = nullptr;
        for (const ControlTemplate &c : MAIN_PANEL.controls) {
            QWidget *w = panel_->control(c.id);
            QVERIFY2(w, qPrintable(QString::number(c.id)));
            const QRect want = units.To_Pixels(c.x, c.y, c.width, c.height);
            QCOMPARE(w->pos(), want.topLeft());
            QCOMPARE(w->width(), want.width());
            QVERIFY(panel_->rect().contains(w->geometry()));
            QVERIFY(w->isVisible() && w->isEnabled());
            QCOMPARE(w->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
            switch (c.kind) {
            case ControlKind::PushButton: {
                auto *b = qobject_cast<QPushButton *>(w);
                QVERIFY(b);
                QCOMPARE(b->text(), To_QString(c.caption)); // blanks of 1019 and 1020 included
                QCOMPARE(w->height(), want.height());
                // Wrapped, every caption fits inside its button.
                const QRect needed =
                    b->fontMetrics().boundingRect(QRect(0, 0, b->width() - 4, 1000), Qt::TextWordWrap, b->text());
                QVERIFY2(needed.height() < b->height(), qPrintable(b->text()));
                break;
            }
            case ControlKind::Edit:
                QVERIFY(qobject_cast<QLineEdit *>(w) && !qobject_cast<QLineEdit *>(w)->isReadOnly());
                QCOMPARE(w->height(), want.height());
                break;
            case ControlKind::DropDownList: {
                auto *combo = qobject_cast<QComboBox *>(w);
                QVERIFY(combo && combo->isEditable());
                QVERIFY(combo->maxVisibleItems() >= 8); // the dropped list shows all eight
                break;
            }
            default: QFAIL("unexpected control kind");
            }
            // Tab order is template order.
            if (previous != nullptr) {
                const QWidget *next = previous->nextInFocusChain();
                while (next != nullptr && next->parentWidget() != panel_.get())
                    next = next->nextInFocusChain();
                QCOMPARE(next, w);
            }
            previous = w;
        }
        // On screen the watchdog list sits between WDT ENABLE and Time Set.
        QVERIFY(panel_->control(1017)->geometry().bottom() < panel_->control(1021)->y());
        QVERIFY(panel_->control(1021)->geometry().bottom() < panel_->control(1019)->y());
        // Controls never overlap (a mixed-up axis or unit would make them).
        for (const ControlTemplate &a : MAIN_PANEL.controls)
            for (const ControlTemplate &b : MAIN_PANEL.controls)
                if (a.id < b.id)
                    QVERIFY2(!panel_->control(a.id)->geometry().intersects(panel_->control(b.id)->geometry()),
                             qPrintable(QStringLiteral("%1 %2").arg(a.id).arg(b.id)));
    }

    void startsWithFixedState()
    {
        // The read-out is a fixed text, not a reading: GPI-1 is low here.
        Sim_Board().Set_Inputs({{sim::Input::Gpi1, false}});
        Open_Panel();
        QCOMPARE(qobject_cast<QLineEdit *>(panel_->control(IDC_GPI_STATUS))->text(), QStringLiteral("GPI-1 : High"));
        for (int id : {IDC_WDT_TIME, IDC_POWER_ON_TIME, IDC_POWER_OFF_TIME}) {
            QComboBox *combo = Drop_Down_List(*panel_, id);
            const TimeList &texts = *Time_List(id);
            QCOMPARE(combo->count(), 8);
            for (int i = 0; i < 8; ++i)
                QCOMPARE(combo->itemText(i), To_QString(texts[static_cast<std::size_t>(i)]));
            QCOMPARE(combo->currentIndex(), 0);
        }
        QCOMPARE(Drop_Down_List(*panel_, IDC_POWER_OFF_TIME)->itemText(7), QStringLiteral("18 hour")); // not sorted
        QCOMPARE(panel_->focusWidget(), panel_->control(1000));

        const QRect work = panel_->screen()->availableGeometry();
        QVERIFY((panel_->geometry().center() - work.center()).manhattanLength() < 40);
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            QVERIFY(panel_->windowIcon().availableSizes().contains(QSize(size, size)));

        // A second panel starts exactly like the first.
        panel_->reject();
        panel_.reset();
        Open_Panel();
        QCOMPARE(qobject_cast<QLineEdit *>(panel_->control(IDC_GPI_STATUS))->text(), QStringLiteral("GPI-1 : High"));
        QCOMPARE(Drop_Down_List(*panel_, IDC_WDT_TIME)->currentIndex(), 0);
    }

    void eachButtonMakesItsOneCall_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("selection"); // of the button's list, for Time Set
        QTest::addColumn<Reg>("reg");
        QTest::addColumn<int>("address"); // port, or bank register
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("bits"); // written under the mask; -1: a read, nothing written
        const int none = -1;
        const struct {
            int id, selection;
            Reg reg;
            int address, mask, bits;
        } rows[] = {
            {1000, none, Reg::Direct, 0xEE0, 0x02, 0x00}, {1001, none, Reg::Direct, 0xEE0, 0x02, 0x02},
            {1002, none, Reg::Direct, 0xEE0, 0x04, -1},   {1003, none, Reg::Direct, 0xEE4, 0x01, 0x00},
            {1004, none, Reg::Direct, 0xEE4, 0x02, 0x00}, {1005, none, Reg::Direct, 0xEE4, 0x04, 0x00},
            {1006, none, Reg::Direct, 0xEE4, 0x08, 0x00}, {1007, none, Reg::Direct, 0xEE4, 0x01, 0x01},
            {1008, none, Reg::Direct, 0xEE4, 0x02, 0x02}, {1009, none, Reg::Direct, 0xEE4, 0x04, 0x04},
            {1010, none, Reg::Direct, 0xEE4, 0x08, 0x08}, {1012, none, Reg::Direct, 0xEE4, 0x10, -1},
            {1013, none, Reg::Direct, 0xEE4, 0x20, -1},   {1014, none, Reg::Direct, 0xEE4, 0x40, -1},
            {1015, none, Reg::Direct, 0xEE4, 0x80, -1},   {1016, none, Reg::Direct, 0xEE5, 0x08, 0x00},
            {1017, none, Reg::Direct, 0xEE5, 0x08, 0x08}, {1019, 5, Reg::Direct, 0xEE5, 0x07, 5},
            {1020, none, Reg::Direct, 0xEE5, 0x00, -1},   {1022, none, Reg::Bank, 0xE6, 0x01, 0x00},
            {1023, none, Reg::Bank, 0xE6, 0x01, 0x01},    {1024, none, Reg::Bank, 0xE6, 0x02, 0x00},
            {1025, none, Reg::Bank, 0xE6, 0x02, 0x02},    {1026, none, Reg::Bank, 0xE7, 0x80, 0x00},
            {1027, none, Reg::Bank, 0xE7, 0x80, 0x80},    {1029, 7, Reg::Bank, 0xE7, 0x38, 7 << 3},
            {1030, none, Reg::Bank, 0xE7, 0x40, 0x00},    {1031, none, Reg::Bank, 0xE7, 0x40, 0x40},
            {1033, 3, Reg::Bank, 0xE7, 0x07, 3},
        };
        static_assert(std::size(rows) == BUTTONS.size(), "a row for every button");
        for (const auto &r : rows)
            QTest::addRow("%d %s", r.id, Find_Button(r.id)->function.data())
                << r.id << r.selection << r.reg << r.address << r.mask << r.bits;
    }

    void eachButtonMakesItsOneCall()
    {
        QFETCH(int, id);
        QFETCH(int, selection);
        QFETCH(Reg, reg);
        QFETCH(int, address);
        QFETCH(int, mask);
        QFETCH(int, bits);
        Open_Panel();
        if (selection >= 0)
            Drop_Down_List(*panel_, Find_Button(id)->value)->setCurrentIndex(selection);
        std::optional<WhenModal<QMessageBox>> closer;
        if (Find_Button(id)->shows == Shows::IgnitionBox)
            closer.emplace([](QMessageBox *box) { box->button(QMessageBox::Ok)->click(); });

        Sim_Board().Clear_Trace();
        QTest::mouseClick(Push_Button(*panel_, id), Qt::LeftButton);

        const auto calls = Driver_Calls();
        const auto is = [&](std::size_t i, Entry entry, int port) {
            return i < calls.size() && calls[i].entry == entry && calls[i].port == port;
        };
        std::size_t read = 0;
        if (reg == Reg::Direct) {
            QCOMPARE(calls.size(), bits < 0 ? 1u : 2u);
            QVERIFY(is(0, Entry::GetPortVal, address));
            if (bits >= 0)
                QVERIFY(is(1, Entry::SetPortVal, address));
        } else {
            QCOMPARE(calls.size(), 4u);
            QVERIFY(is(0, Entry::SetPortVal, 0x72) && calls[0].value == std::uint32_t(address));
            QVERIFY(is(1, Entry::GetPortVal, 0x73));
            QVERIFY(is(2, Entry::SetPortVal, 0x72) && calls[2].value == std::uint32_t(address));
            QVERIFY(is(3, Entry::SetPortVal, 0x73));
            read = 1;
        }
        if (bits >= 0) {
            const std::uint32_t before = calls[read].value, written = calls.back().value;
            QCOMPARE(written & std::uint32_t(mask), std::uint32_t(bits));
            QCOMPARE(written & ~std::uint32_t(mask), before & ~std::uint32_t(mask));
        }
        if (closer)
            QVERIFY(closer->Fired());
    }

    void gpiReadOut_data()
    {
        QTest::addColumn<int>("input");
        QTest::addColumn<int>("level"); // 1 high, 0 low, -1 the read fails
        QTest::addColumn<QString>("shown");
        for (int n = 1; n <= 4; ++n) {
            QTest::addRow("GPI-%d high", n) << n << 1 << QStringLiteral("GPI-%1 : High").arg(n);
            QTest::addRow("GPI-%d low", n) << n << 0 << QStringLiteral("GPI-%1 : Low").arg(n);
            QTest::addRow("GPI-%d failed", n) << n << -1 << QStringLiteral("GPI-%1 : Error").arg(n);
        }
    }

    void gpiReadOut()
    {
        QFETCH(int, input);
        QFETCH(int, level);
        QFETCH(QString, shown);
        const sim::Input inputs[] = {sim::Input::Gpi1, sim::Input::Gpi2, sim::Input::Gpi3, sim::Input::Gpi4};
        // The other inputs read the other way, so a wrong bit shows.
        for (const sim::Input other : inputs)
            Sim_Board().Set_Inputs({{other, level != 1}});
        Sim_Board().Set_Inputs({{inputs[input - 1], level == 1}});
        if (level < 0)
            Sim_Board().Fail(sim::FaultKind::Read, sim::PORT_GPIO);
        Open_Panel();
        auto *readOut = qobject_cast<QLineEdit *>(panel_->control(IDC_GPI_STATUS));
        QTest::keyClicks(readOut, QStringLiteral(" typed")); // the panel never reads it; a click replaces it
        QTest::mouseClick(Push_Button(*panel_, 1011 + input), Qt::LeftButton);
        QCOMPARE(readOut->text(), shown);
    }

    // Every text the read-out shows fits its field: a longer one scrolls and
    // shows only its end. A failure text that is too wide shows the check
    // is tight.
    void readOutTextsFitTheField()
    {
        Open_Panel();
        auto *readOut = qobject_cast<QLineEdit *>(panel_->control(IDC_GPI_STATUS));
        QStyleOptionFrame option;
        option.initFrom(readOut);
        option.rect = readOut->rect();
        option.lineWidth = readOut->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, readOut);
        const QMargins margins = readOut->textMargins();
        // The line edit's own margin of 2 on each side, and a cursor of 1
        // after the text plus 1 of its own.
        const int room = readOut->style()->subElementRect(QStyle::SE_LineEditContents, &option, readOut).width() -
                         margins.left() - margins.right() - 2 * 2 - 2;
        const QFontMetrics metrics(readOut->font());

        QStringList shown{To_QString(texts::INITIAL_READ_OUT)};
        for (int input = 1; input <= 4; ++input)
            for (int result : {1, 0, -1})
                shown << QString::fromStdString(kestrun::panel::Gpi_Read_Out(input, result));
        for (const QString &t : shown)
            QVERIFY2(metrics.horizontalAdvance(t) <= room,
                     qPrintable(QStringLiteral("%1: %2 > %3").arg(t).arg(metrics.horizontalAdvance(t)).arg(room)));
        QVERIFY(metrics.horizontalAdvance(QStringLiteral("GPI-2 : Read failed")) > room);
    }

    void ignitionMessage_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("shown");
        QTest::newRow("on") << 1 << QStringLiteral("ON");
        QTest::newRow("off") << 0 << QStringLiteral("OFF");
        QTest::newRow("read failed") << -1 << QStringLiteral("Ignition read failed");
    }

    void ignitionMessage()
    {
        QFETCH(int, level);
        QFETCH(QString, shown);
        Sim_Board().Set_Inputs({{sim::Input::Ignition, level == 1}});
        if (level < 0)
            Sim_Board().Fail(sim::FaultKind::Read, sim::PORT_LED_STATUS);
        Open_Panel();
        SeenBox seen;
        WhenModal<QMessageBox> closer([&](QMessageBox *box) { seen = Accept_Box(box, panel_.get()); });
        QTest::mouseClick(Push_Button(*panel_, 1002), Qt::LeftButton);
        QVERIFY(closer.Fired());
        QCOMPARE(seen.text, shown);
        QCOMPARE(seen.title, QStringLiteral("Kestrun_IO_Sample"));
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
        QCOMPARE(seen.buttons, 1);
        QCOMPARE(seen.parent, panel_.get());
    }

    // Typing in a list's field leaves no item selected: Time Set passes -1,
    // the register is read and left as it was.
    void timeSetWithTypedText_data()
    {
        QTest::addColumn<int>("listId");
        QTest::addColumn<int>("timeSet");
        QTest::addColumn<int>("port"); // read by the call
        QTest::newRow("watchdog") << IDC_WDT_TIME << 1019 << 0xEE5;
        QTest::newRow("power on") << IDC_POWER_ON_TIME << 1029 << 0x73;
        QTest::newRow("power off") << IDC_POWER_OFF_TIME << 1033 << 0x73;
    }

    void timeSetWithTypedText()
    {
        QFETCH(int, listId);
        QFETCH(int, timeSet);
        QFETCH(int, port);
        Open_Panel();
        QComboBox *combo = Drop_Down_List(*panel_, listId);
        combo->setCurrentIndex(4);
        QTest::mouseClick(Push_Button(*panel_, timeSet), Qt::LeftButton); // code 4 set
        const sim::Registers before = Sim_Board().Read_Status().registers;

        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo->lineEdit(), QStringLiteral("45 sec"));
        QCOMPARE(combo->currentIndex(), -1);
        QCOMPARE(combo->currentText(), QStringLiteral("45 sec")); // the typed text stays
        Sim_Board().Clear_Trace();
        QTest::mouseClick(Push_Button(*panel_, timeSet), Qt::LeftButton);

        bool readIt = false, wroteData = false;
        for (const sim::TraceEntry &e : Driver_Calls()) {
            readIt |= e.entry == Entry::GetPortVal && e.port == port;
            wroteData |= e.entry == Entry::SetPortVal && e.port != 0x72;
        }
        QVERIFY(readIt);
        QVERIFY(!wroteData);
        const sim::Registers after = Sim_Board().Read_Status().registers;
        QCOMPARE(after.wdt, before.wdt);
        QCOMPARE(after.bank[0xE7], before.bank[0xE7]);

        // Choosing an item again selects it.
        combo->setCurrentIndex(2);
        QCOMPARE(combo->currentIndex(), 2);
    }

    // The library cannot start: the message comes before the panel is seen,
    // the panel opens as usual, every click retries the library, and the
    // library is released when the panel goes away.
    void initFailure()
    {
        Sim_Board().Fail(sim::FaultKind::Init);
        panel_ = std::make_unique<CKestrun_IO_SampleDlg>();
        SeenBox seen;
        WhenModal<QMessageBox> box([&](QMessageBox *b) { seen = Accept_Box(b, panel_.get()); });
        QString readOut;
        int listIndexes = 0;
        int retriesInitialised = 0;
        WhenModal<CKestrun_IO_SampleDlg> opened([&](CKestrun_IO_SampleDlg *p) {
            readOut = qobject_cast<QLineEdit *>(p->control(IDC_GPI_STATUS))->text();
            for (int id : {IDC_WDT_TIME, IDC_POWER_ON_TIME, IDC_POWER_OFF_TIME})
                listIndexes += Drop_Down_List(*p, id)->currentIndex() == 0;
            QTest::mouseClick(Push_Button(*p, 1012), Qt::LeftButton); // retries, fails again
            Sim_Board().Heal();
            QTest::mouseClick(Push_Button(*p, 1007), Qt::LeftButton); // retries, succeeds
            retriesInitialised = Count_Of(Entry::InitializeWinIo);
            p->close();
        });
        QCOMPARE(panel_->DoModal(), int(QDialog::Rejected));

        QVERIFY(box.Fired() && opened.Fired());
        QCOMPARE(seen.text, QStringLiteral("Initial Library failed!!!"));
        QCOMPARE(seen.title, QStringLiteral("Kestrun_IO_Sample"));
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
        QCOMPARE(seen.buttons, 1);
        QVERIFY(!seen.panelVisible);
        QCOMPARE(readOut, QStringLiteral("GPI-1 : High"));
        QCOMPARE(listIndexes, 3);
        QCOMPARE(retriesInitialised, 3); // start-up, Read GPI-1, GPO-1 High
        QCOMPARE(Count_Of(Entry::ShutdownWinIo), 1);
        QCOMPARE(Driver_Calls().back().entry, Entry::ShutdownWinIo);
        panel_.reset();
        QCOMPARE(Count_Of(Entry::ShutdownWinIo), 1);
    }

    void keyboardAndClosing_data()
    {
        QTest::addColumn<int>("focus");
        QTest::addColumn<int>("key"); // 0: the close box
        QTest::addColumn<bool>("dropDown");
        QTest::addColumn<int>("ends"); // -1: stays open
        QTest::newRow("Enter on a button presses it") << 1007 << int(Qt::Key_Return) << false << -1;
        QTest::newRow("Enter in the read-out is OK")
            << IDC_GPI_STATUS << int(Qt::Key_Return) << false << int(QDialog::Accepted);
        QTest::newRow("keypad Enter in a closed list is OK")
            << IDC_POWER_ON_TIME << int(Qt::Key_Enter) << false << int(QDialog::Accepted);
        QTest::newRow("Escape on a button is Cancel") << 1000 << int(Qt::Key_Escape) << false << int(QDialog::Rejected);
        QTest::newRow("Escape in the read-out is Cancel")
            << IDC_GPI_STATUS << int(Qt::Key_Escape) << false << int(QDialog::Rejected);
        QTest::newRow("Enter in a dropped list closes the list") << IDC_WDT_TIME << int(Qt::Key_Return) << true << -1;
        QTest::newRow("Escape in a dropped list closes the list") << IDC_WDT_TIME << int(Qt::Key_Escape) << true << -1;
        QTest::newRow("close box is Cancel") << 1000 << 0 << false << int(QDialog::Rejected);
    }

    void keyboardAndClosing()
    {
        QFETCH(int, focus);
        QFETCH(int, key);
        QFETCH(bool, dropDown);
        QFETCH(int, ends);
        Open_Panel();
        QSignalSpy finished(panel_.get(), &QDialog::finished);
        QWidget *target = panel_->control(focus);
        target->setFocus();
        if (dropDown) {
            auto *combo = qobject_cast<QComboBox *>(target);
            combo->showPopup();
            QTRY_VERIFY(combo->view()->isVisible());
            target = combo->view();
        }
        if (key == 0)
            panel_->close();
        else
            QTest::keyClick(target, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);

        if (ends < 0) {
            QVERIFY(panel_->isVisible());
            QCOMPARE(finished.count(), 0);
            QCOMPARE(Count_Of(Entry::ShutdownWinIo), 0);
            if (dropDown)
                QTRY_VERIFY(!qobject_cast<QComboBox *>(panel_->control(focus))->view()->isVisible());
            else // the button's own call: GPO-1 High
                QVERIFY(Count_Of(Entry::SetPortVal) == 1);
        } else {
            QVERIFY(!panel_->isVisible());
            QCOMPARE(finished.count(), 1);
            QCOMPARE(panel_->result(), ends);
            QCOMPARE(Count_Of(Entry::ShutdownWinIo), 1);
            panel_.reset(); // released once, not again when the object goes
            QCOMPARE(Count_Of(Entry::ShutdownWinIo), 1);
        }
    }

    void windowMenuOffersAbout()
    {
        Open_Panel();
        QMenu *menu = panel_->windowMenu();
        // Right-click on a control: no window menu.
        QWidget *onButton = panel_->control(1000);
        QContextMenuEvent onControl(QContextMenuEvent::Mouse, QPoint(2, 2), onButton->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(onButton, &onControl);
        QVERIFY(!menu->isVisible());
        // Right-click on the background.
        const QPoint empty(panel_->width() - 3, panel_->height() - 3);
        QVERIFY(panel_->childAt(empty) == nullptr);
        QContextMenuEvent onBackground(QContextMenuEvent::Mouse, empty, panel_->mapToGlobal(empty));
        QApplication::sendEvent(panel_.get(), &onBackground);
        QTRY_VERIFY(menu->isVisible());

        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->text(), QStringLiteral("&Close\tAlt+F4"));
        QVERIFY(actions[1]->isSeparator());
        QCOMPARE(actions[2]->text(), QStringLiteral("&About Kestrun_IO_Sample..."));
        menu->hide();

        // Alt+Space opens the same menu.
        panel_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(panel_.get()));
        QTest::keyClick(panel_.get(), Qt::Key_Space, Qt::AltModifier);
        QTRY_VERIFY(menu->isVisible());
        menu->hide();

        struct {
            QString title;
            QStringList texts;
            bool okDefault = false, modal = false, overPanel = false;
        } about;
        WhenModal<CAboutDlg> closer([&](CAboutDlg *box) {
            about.title = box->windowTitle();
            for (const QLabel *label : box->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    about.texts << label->text();
            auto *ok = qobject_cast<QPushButton *>(Find_Control(*box, IDOK));
            about.okDefault = ok != nullptr && ok->isDefault() && ok->text() == QStringLiteral("OK");
            about.modal = box->isModal();
            about.overPanel = (box->geometry().center() - panel_->geometry().center()).manhattanLength() < 40;
            QTest::keyClick(box, Qt::Key_Return);
        });
        actions[2]->trigger();
        QVERIFY(closer.Fired());
        QCOMPARE(about.title, QStringLiteral("About Kestrun_IO_Sample"));
        QCOMPARE(about.texts.value(0), QStringLiteral("Kestrun_IO_Sample, Version 1.0"));
        QCOMPARE(about.texts.size(), 2);
        QVERIFY(about.okDefault && about.modal && about.overPanel);
        QVERIFY(panel_->isVisible());

        // The window system's command codes: 0x10-0x1F are About, 0x20 not.
        WhenModal<CAboutDlg> second([](CAboutDlg *box) { box->reject(); });
        panel_->OnSysCommand(0x001F);
        QVERIFY(second.Fired());
        WhenModal<CAboutDlg> none([](CAboutDlg *box) { box->reject(); });
        panel_->OnSysCommand(0x0020);
        QTest::qWait(50);
        QVERIFY(!none.Fired());

        // The menu's Close ends the panel as the close box does.
        actions[0]->trigger();
        QVERIFY(!panel_->isVisible());
        QCOMPARE(panel_->result(), int(QDialog::Rejected));
        QCOMPARE(Count_Of(Entry::ShutdownWinIo), 1);
    }

    // Alt+Space opens the window menu and never presses the focused button,
    // whether the panel is active or not: after a modal box has closed,
    // with no window manager, the activation does not come back to it.
    void altSpaceNeverPressesAButton_data()
    {
        QTest::addColumn<int>("before"); // 0 nothing, else the button or window command opened first
        QTest::newRow("just opened") << 0;
        QTest::newRow("after a message box") << 1002;
        QTest::newRow("after the About box") << int(IDM_ABOUTBOX);
    }

    void altSpaceNeverPressesAButton()
    {
        QFETCH(int, before);
        Open_Panel();
        if (before == 1002) {
            WhenModal<QMessageBox> closer([](QMessageBox *box) { box->button(QMessageBox::Ok)->click(); });
            QTest::mouseClick(Push_Button(*panel_, 1002), Qt::LeftButton);
            QVERIFY(closer.Fired());
        } else if (before != 0) {
            WhenModal<CAboutDlg> closer([](CAboutDlg *box) { QTest::keyClick(box, Qt::Key_Escape); });
            panel_->OnSysCommand(unsigned(before));
            QVERIFY(closer.Fired());
        }
        QPushButton *gpo3Low = Push_Button(*panel_, 1005);
        gpo3Low->setFocus();
        Sim_Board().Clear_Trace();

        QTest::keyClick(gpo3Low, Qt::Key_Space, Qt::AltModifier);
        QCOMPARE(Driver_Calls().size(), 0u);
        QTRY_VERIFY(panel_->windowMenu()->isVisible());
        panel_->windowMenu()->hide();

        // Space alone still presses it: one read and one write of 0xEE4.
        QTest::keyClick(gpo3Low, Qt::Key_Space);
        QCOMPARE(Driver_Calls().size(), 2u);
    }

    // The program's start-up: the panel is the whole program.
    void applicationRunsThePanel()
    {
        auto *app = qobject_cast<CKestrun_IO_SampleApp *>(QCoreApplication::instance());
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.1"));
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("Kestrun_IO_Sample"));
        bool shown = false;
        WhenModal<CKestrun_IO_SampleDlg> closer([&](CKestrun_IO_SampleDlg *p) {
            shown = p->isVisible();
            p->control(IDC_GPI_STATUS)->setFocus();
            QTest::keyClick(p->control(IDC_GPI_STATUS), Qt::Key_Return);
        });
        QVERIFY(!app->InitInstance());
        QVERIFY(shown);
        const auto calls = Driver_Calls();
        QCOMPARE(calls.size(), 2u);
        QCOMPARE(calls.front().entry, Entry::InitializeWinIo);
        QCOMPARE(calls.back().entry, Entry::ShutdownWinIo);
    }
};
// NOLINTEND(readability-identifier-naming)

int main(int argc, char **argv)
{
    // Settings would land here; the test checks that none do.
    QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    CKestrun_IO_SampleApp app(argc, argv);
    // The delivered program's file name, which message boxes take as caption.
    QCoreApplication::setApplicationName(QStringLiteral("Kestrun_IO_Sample"));
    PanelTest test(configHome.path());
    return QTest::qExec(&test, argc, argv);
}

#include "panel_tests.moc"
