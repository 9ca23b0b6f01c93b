// The application: its start-up runs the panel modally as the program's
// whole life.
#pragma once

#include <QApplication>
#include <QIcon>

// The panel classes keep the dialog framework's names (CONTRIBUTING.md).
// NOLINTBEGIN(readability-identifier-naming)
class CKestrun_IO_SampleApp : public QApplication {
    Q_OBJECT
public:
    CKestrun_IO_SampleApp(int &argc, char **argv);

    // Runs the panel until it ends; always false: nothing runs after it.
    bool InitInstance();

    // The application icon, IDR_MAINFRAME, in every size it is drawn in.
    static QIcon icon();
};
// NOLINTEND(readability-identifier-naming)
