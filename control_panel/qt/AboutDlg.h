// The About box, laid out from its template: the icon, two lines of text and
// the default OK button. Modal, centred over its parent.
#pragma once

#include <QDialog>

// The panel classes keep the dialog framework's names (CONTRIBUTING.md).
// NOLINTBEGIN(readability-identifier-naming)
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget *parent = nullptr);
    int DoModal() { return exec(); }
};
// NOLINTEND(readability-identifier-naming)
