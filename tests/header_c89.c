/* The public header as a C89 compiler with pedantic errors takes it: built,
 * never run. */
#include <Kestrun_IO.h>

int Header_C89_Codes(void)
{
    Board_State state;
    state.size = sizeof state;
    return KESTRUN_IO_VERSION + KESTRUN_IO_WDT_128S + KESTRUN_IO_POWER_ON_1H + KESTRUN_IO_POWER_OFF_18H +
           (int)state.size;
}
