/*
 * Runs the panel inside InitInstance, whose modal loop replaces app.exec().
 */
#include "Kestrun_IO_SampleApp.h"

int main(int argc, char **argv)
{
    CKestrun_IO_SampleApp app(argc, argv);
    app.InitInstance();
    return 0;
}
