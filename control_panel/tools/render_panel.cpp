// Renders the panel as it opens (or, with --about, its About box) to a PNG
// file: the window's client area under a title bar drawn by the style. For
// the documentation's pictures (scripts/render-panel); run it on the
// offscreen platform.
#include "AboutDlg.h"
#include "Kestrun_IO_SampleApp.h"
#include "Kestrun_IO_SampleDlg.h"

#include <QPainter>
#include <QPixmap>
#include <QStyleOptionTitleBar>

#include <cstdio>
#include <cstring>

namespace {

QPixmap With_Title_Bar(QDialog &dlg)
{
    dlg.show();
    QCoreApplication::processEvents();
    const QPixmap client = dlg.grab();

    QStyleOptionTitleBar bar;
    bar.initFrom(&dlg);
    bar.text = dlg.windowTitle();
    bar.icon = dlg.windowIcon();
    bar.titleBarFlags = dlg.windowFlags();
    bar.titleBarState = Qt::WindowActive;
    bar.state |= QStyle::State_Active;
    bar.subControls = QStyle::SC_TitleBarLabel | QStyle::SC_TitleBarSysMenu | QStyle::SC_TitleBarCloseButton;
    const int barHeight = dlg.style()->pixelMetric(QStyle::PM_TitleBarHeight, &bar, &dlg);
    bar.rect = QRect(0, 0, client.width(), barHeight);

    QPixmap window(client.width(), client.height() + barHeight);
    window.fill(dlg.palette().color(QPalette::Window));
    {
        QPainter painter(&window);
        dlg.style()->drawComplexControl(QStyle::CC_TitleBar, &bar, &painter, &dlg);
        painter.drawPixmap(0, barHeight, client);
    }
    dlg.reject();
    return window;
}

} // namespace

int main(int argc, char **argv)
{
    CKestrun_IO_SampleApp app(argc, argv);
    const bool about = argc == 3 && std::strcmp(argv[1], "--about") == 0;
    if (argc != 2 && !about) {
        std::fprintf(stderr, "Usage: %s [--about] OUTPUT.png\n", argv[0]);
        return 2;
    }

    CKestrun_IO_SampleDlg panel;
    QPixmap window = With_Title_Bar(panel);
    if (about) {
        CAboutDlg box(&panel);
        window = With_Title_Bar(box);
    }
    if (!window.save(QString::fromLocal8Bit(argv[argc - 1]))) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[argc - 1]);
        return 1;
    }
    return 0;
}
