// Resource identifiers of Kestrun_IO_Sample.rc. The C++ code takes the same
// numbers from control_panel/common (panel_data.h); the tests compare the
// templates as built with that data.
#define IDD_ABOUTBOX                    100
#define IDS_ABOUTBOX                    101
#define IDD_MAIN_PANEL                  102
#define IDR_MAINFRAME                   128
#define IDM_ABOUTBOX                    0x0010

#define IDC_LED_WIRELESS                1000
#define IDC_LED_35G_WIRELESS            1001
#define IDC_LED_IGNITION                1002
#define IDC_GPO1_LOW                    1003
#define IDC_GPO2_LOW                    1004
#define IDC_GPO3_LOW                    1005
#define IDC_GPO4_LOW                    1006
#define IDC_GPO1_HIGH                   1007
#define IDC_GPO2_HIGH                   1008
#define IDC_GPO3_HIGH                   1009
#define IDC_GPO4_HIGH                   1010
#define IDC_GPI_STATUS                  1011
#define IDC_READ_GPI1                   1012
#define IDC_READ_GPI2                   1013
#define IDC_READ_GPI3                   1014
#define IDC_READ_GPI4                   1015
#define IDC_WDT_DISABLE                 1016
#define IDC_WDT_ENABLE                  1017
#define IDC_WDT_TIME_SET                1019
#define IDC_WDT_CLEAR_TIMER             1020
#define IDC_WDT_TIME                    1021
#define IDC_WWAN_DISABLE                1022
#define IDC_WWAN_ENABLE                 1023
#define IDC_WLAN_DISABLE                1024
#define IDC_WLAN_ENABLE                 1025
#define IDC_POWER_ON_DELAY_DISABLE      1026
#define IDC_POWER_ON_DELAY_ENABLE       1027
#define IDC_POWER_ON_TIME               1028
#define IDC_POWER_ON_DELAY_TIME_SET     1029
#define IDC_POWER_OFF_DELAY_DISABLE     1030
#define IDC_POWER_OFF_DELAY_ENABLE      1031
#define IDC_POWER_OFF_TIME              1032
#define IDC_POWER_OFF_DELAY_TIME_SET    1033

#ifndef IDC_STATIC
#define IDC_STATIC                      (-1)
#endif
