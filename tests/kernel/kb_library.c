/*
 * kb_library: calls the library's functions in the order given and prints
 * what each returned, one line each, for the tests in the virtual machine.
 *
 *   kb_library Library_Initial GPIO_SetGPO_2=1 GPIO_ReadGPI_1 Board_Read_State ...
 *
 * A function with an argument is written NAME=VALUE. Board_Read_State
 * prints "1 ee0=0xNN ee4=0xNN e6=0xNN e7=0xNN" (or "0 ERROR_TEXT");
 * Board_Read_State_Watchdog reads 0xEE5 too. A failed Library_Initial also
 * prints Library_Last_Error_Text.
 */
#include <Kestrun_IO.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Arguments are handled strictly left to right in one process, so what an earlier call leaves in
   the library is there for the later ones. The two board-state names go to their own printer;
   every other name is looked up in a table that pairs it with a function pointer, called with or
   without an integer. Results go to standard output, one line per call. */
struct call {
    const char *name;
    int (*with_arg)(int);
    int (*without)(void);
};

/* Gives Library_Release the int (void) shape the table needs; the 0 is a constant, not a result
   from the library. */
static int release(void)
{
    Library_Release();
    return 0;
}

/* Each row sets exactly one of the two pointers, because main tells from with_arg whether a value
   is required. */
static const struct call CALLS[] = {
    {"Library_Initial", NULL, Library_Initial},
    {"Library_Release", NULL, release},
    {"LED_Control_UMTS_LED", LED_Control_UMTS_LED, NULL},
    {"LED_Control_GetIgnition", NULL, LED_Control_GetIgnition},
    {"GPIO_SetGPO_1", GPIO_SetGPO_1, NULL},
    {"GPIO_SetGPO_2", GPIO_SetGPO_2, NULL},
    {"GPIO_SetGPO_3", GPIO_SetGPO_3, NULL},
    {"GPIO_SetGPO_4", GPIO_SetGPO_4, NULL},
    {"GPIO_ReadGPI_1", NULL, GPIO_ReadGPI_1},
    {"GPIO_ReadGPI_2", NULL, GPIO_ReadGPI_2},
    {"GPIO_ReadGPI_3", NULL, GPIO_ReadGPI_3},
    {"GPIO_ReadGPI_4", NULL, GPIO_ReadGPI_4},
    {"WDT_Switch", WDT_Switch, NULL},
    {"WDT_Time_Setting", WDT_Time_Setting, NULL},
    {"WDT_Clear_Timer", NULL, WDT_Clear_Timer},
    {"Module_Wireless_WAN_Switch", Module_Wireless_WAN_Switch, NULL},
    {"Module_Wireless_LAN_Switch", Module_Wireless_LAN_Switch, NULL},
    {"Power_On_Delay", Power_On_Delay, NULL},
    {"Power_On_Delay_Time", Power_On_Delay_Time, NULL},
    {"Power_Off_Delay", Power_Off_Delay, NULL},
    {"Power_Off_Delay_Time", Power_Off_Delay_Time, NULL},
};

static void read_state(int flags)
{
    Board_State state;
    memset(&state, 0, sizeof(state));
    /* Has to follow the memset, which would zero it again. */
    state.size = sizeof(state);
    if (!Board_Read_State(&state, flags)) {
        printf("0 %s\n", Library_Last_Error_Text());
        return;
    }
    printf("1 ee0=0x%02x ee4=0x%02x e6=0x%02x e7=0x%02x", state.ledStatus, state.gpio, state.wireless,
           state.powerDelay);
    if (flags & BOARD_STATE_WATCHDOG)
        printf(" ee5=0x%02x", state.wdt);
    printf("\n");
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        char name[64];
        const char *eq = strchr(argv[i], '=');
        /* For GPIO_SetGPO_2=1 the length is 13, leaving out the equals sign and the value. */
        size_t len = eq ? (size_t)(eq - argv[i]) : strlen(argv[i]);
        const struct call *call = NULL;

        snprintf(name, sizeof(name), "%.*s", (int)len, argv[i]);
        if (strcmp(name, "Board_Read_State") == 0) {
            read_state(0);
            continue;
        }
        if (strcmp(name, "Board_Read_State_Watchdog") == 0) {
            read_state(BOARD_STATE_WATCHDOG);
            continue;
        }
        for (size_t c = 0; c < sizeof(CALLS) / sizeof(CALLS[0]); c++)
            if (strcmp(CALLS[c].name, name) == 0)
                call = &CALLS[c];
        /* Refuses an unknown name, a missing value and an unwanted one, such as GPIO_ReadGPI_1=1.
           Calls named before it have already been made. */
        if (!call || (call->with_arg != NULL) != (eq != NULL)) {
            fprintf(stderr, "kb_library: no call %s\n", argv[i]);
            return 2;
        }
        int result = call->with_arg ? call->with_arg(atoi(eq + 1)) : call->without();
        if (call->without == Library_Initial && result != 1)
            printf("%d %s\n", result, Library_Last_Error_Text());
        else
            printf("%d\n", result);
    }
    /* Reached even when library calls failed, so a caller must judge them by the printed lines. */
    return 0;
}
