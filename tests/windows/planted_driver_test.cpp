// A WinIo32.dll planted in the current directory is not loaded. The test
// runs with its working directory in a folder that holds the full test
// driver, and from a folder of its own that holds no driver.
#include "Kestrun_IO.h"
#include "driver_control.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

TEST(PlantedDriver, IsNotLoadedFromTheCurrentDirectory)
{
    // The classic search order would find it: without this the test below
    // would prove nothing.
    HMODULE planted = LoadLibraryA("WinIo32.dll");
    ASSERT_NE(planted, nullptr) << "no WinIo32.dll in the current directory";
    FreeLibrary(planted);
    ASSERT_EQ(testdrv::Control_Block().loads, 1);

    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(GPIO_ReadGPI_1(), -1);
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    Library_Release();
    EXPECT_EQ(testdrv::Control_Block().loads, 1) << "the library loaded the planted driver";
    EXPECT_TRUE(testdrv::Control_Block().calls.empty());
}

} // namespace
