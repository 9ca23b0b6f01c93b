/* The least a program does to set one output: start the library, set GPO1
 * high, release it. bench/tools/start-cost sets kestrun-io's `gpo 1 high`
 * beside it. Exit status 0 when both calls succeeded. */
#include <Kestrun_IO.h>

int main(void)
{
    if (Library_Initial() != 1)
        return 1;
    const int set = GPIO_SetGPO_1(1);
    Library_Release();
    return set == 1 ? 0 : 1;
}
