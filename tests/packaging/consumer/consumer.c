/* A C program built against an installed Kestrun_IO through pkg-config. */
#include <Kestrun_IO.h>
#include <stdio.h>

int main(void)
{
    if (Library_Initial() != 1) {
        fputs("consumer-c: Library_Initial failed\n", stderr);
        return 1;
    }
    int set = GPIO_SetGPO_2(1);
    int gpi1 = GPIO_ReadGPI_1();
    Library_Release();
    printf("c: GPIO_SetGPO_2(1)=%d GPIO_ReadGPI_1()=%d\n", set, gpi1);
    return 0;
}
