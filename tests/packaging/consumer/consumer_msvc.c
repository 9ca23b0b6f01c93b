/* Linked with the Microsoft-style import library alone: no C runtime, every
 * exported function imported, nothing run. */
#include <Kestrun_IO.h>

/* Folds the results of the library calls into one returned sum, so each call leaves a symbol that
   the import library must resolve at link time. */
int consumer_main(void)
{
    int sum = Library_Initial() + LED_Control_UMTS_LED(1) + LED_Control_GetIgnition();
    sum += GPIO_SetGPO_1(1) + GPIO_SetGPO_2(1) + GPIO_SetGPO_3(1) + GPIO_SetGPO_4(1);
    sum += GPIO_ReadGPI_1() + GPIO_ReadGPI_2() + GPIO_ReadGPI_3() + GPIO_ReadGPI_4();
    sum += WDT_Switch(0) + WDT_Time_Setting(5) + WDT_Clear_Timer();
    sum += Module_Wireless_WAN_Switch(1) + Module_Wireless_LAN_Switch(1);
    sum += Power_On_Delay(1) + Power_On_Delay_Time(2) + Power_Off_Delay(1) + Power_Off_Delay_Time(3);
    Board_State state;
    /* Only size is set before the call; the struct's other members are still indeterminate. */
    state.size = sizeof state;
    sum += Board_Read_State(&state, 0) + Library_Last_Error() + (Library_Last_Error_Text()[0] != 0);
    /* Comparing the path pointer with 0 yields an int, 0 or 1, that can join the sum. */
    sum += Library_Version()[0] + (Library_Access_Path() != 0);
    Library_Release();
    return sum;
}
