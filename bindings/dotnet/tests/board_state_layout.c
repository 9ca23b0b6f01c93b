/* Board_State as the C compiler lays it out, for the .NET binding's test to
 * hold its own declaration against: one "field offset" line each, then the size. */
#include <Kestrun_IO.h>
#include <stddef.h>
#include <stdio.h>

#define FIELD(name, member) printf("%s %zu\n", name, offsetof(Board_State, member))

int main(void)
{
    FIELD("size", size);
    FIELD("ledStatus", ledStatus);
    FIELD("gpio", gpio);
    FIELD("wireless", wireless);
    FIELD("powerDelay", powerDelay);
    FIELD("wdt", wdt);
    FIELD("gpo1", gpo[0]);
    FIELD("gpo2", gpo[1]);
    FIELD("gpo3", gpo[2]);
    FIELD("gpo4", gpo[3]);
    FIELD("gpi1", gpi[0]);
    FIELD("gpi2", gpi[1]);
    FIELD("gpi3", gpi[2]);
    FIELD("gpi4", gpi[3]);
    FIELD("ignition", ignition);
    FIELD("ledMode", ledMode);
    FIELD("wwanPower", wwanPower);
    FIELD("wlanPower", wlanPower);
    FIELD("powerOnDelay", powerOnDelay);
    FIELD("powerOnDelayTime", powerOnDelayTime);
    FIELD("powerOffDelay", powerOffDelay);
    FIELD("powerOffDelayTime", powerOffDelayTime);
    FIELD("wdtEnabled", wdtEnabled);
    FIELD("wdtTime", wdtTime);
    printf("sizeof %zu\n", sizeof(Board_State));
    return 0;
}
