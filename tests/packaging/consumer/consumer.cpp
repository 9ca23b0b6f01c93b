// A C++ program built against an installed Kestrun_IO through its CMake
// package.
#include <Kestrun_IO.h>

#include <iostream>

int main()
{
    if (Library_Initial() != 1) {
        std::cerr << "consumer-cpp: Library_Initial failed\n";
        return 1;
    }
    const int set = GPIO_SetGPO_3(1);
    const int ignition = LED_Control_GetIgnition();
    Library_Release();
    std::cout << "cpp: GPIO_SetGPO_3(1)=" << set << " LED_Control_GetIgnition()=" << ignition << '\n';
    return 0;
}
