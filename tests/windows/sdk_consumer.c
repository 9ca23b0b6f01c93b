/* A program of somebody else's, built against the unpacked Windows SDK
 * alone (its header and import library), run on the SDK's simulated board:
 *   sdk_consumer LEVEL   sets GPO2 to LEVEL, prints "gpi3 N" and the version
 * Exit status 0, or 1 with the library's reason. */
#include <Kestrun_IO.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    const int level = argc > 1 && strcmp(argv[1], "1") == 0;
    int gpi3;
    if (strcmp(Library_Version(), KESTRUN_IO_VERSION_STRING) != 0) {
        fprintf(stderr, "sdk_consumer: library %s, header %s\n", Library_Version(), KESTRUN_IO_VERSION_STRING);
        return 1;
    }
    if (!GPIO_SetGPO_2(level) || (gpi3 = GPIO_ReadGPI_3()) < 0) {
        fprintf(stderr, "sdk_consumer: %s\n", Library_Last_Error_Text());
        return 1;
    }
    printf("gpi3 %d\nversion %s\n", gpi3, Library_Version());
    Library_Release();
    return 0;
}
