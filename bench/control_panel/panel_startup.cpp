// The control panel's start-up as the program runs it (the same application
// class and InitInstance), ended once the panel is on screen.
#include "Kestrun_IO_SampleApp.h"
#include "Kestrun_IO_SampleDlg.h"
#include "exit_when_shown.h"

int main(int argc, char **argv)
{
    CKestrun_IO_SampleApp app(argc, argv);
    ExitWhenShown<CKestrun_IO_SampleDlg> exitWhenShown;
    app.installEventFilter(&exitWhenShown);
    app.InitInstance();
    return 1; // only reached when the panel never showed
}
