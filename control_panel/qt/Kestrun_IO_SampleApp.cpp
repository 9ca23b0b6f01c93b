#include "Kestrun_IO_SampleApp.h"

#include "Kestrun_IO_SampleDlg.h"

CKestrun_IO_SampleApp::CKestrun_IO_SampleApp(int &argc, char **argv)
    : QApplication(argc, argv)
{
    // The application name stays the program file's base name, which is the
    // caption of every message box. No organisation is set: the panel
    // stores no settings.
    setApplicationVersion(QStringLiteral(KESTRUN_PANEL_VERSION));
    setDesktopFileName(QStringLiteral("Kestrun_IO_Sample"));
    setWindowIcon(icon());
}

bool CKestrun_IO_SampleApp::InitInstance()
{
    CKestrun_IO_SampleDlg dlg;
    dlg.DoModal(); // OK and Cancel end the program alike
    return false;
}

QIcon CKestrun_IO_SampleApp::icon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/Kestrun_IO_Sample-%1.png").arg(size), QSize(size, size));
    return icon;
}
