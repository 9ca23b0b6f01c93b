# The library exports exactly the functions of its public interface, and
# carries a versioned SONAME.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* +[A-Za-z] +" "" name "${line}")
    list(APPEND exported ${name})
endforeach()
list(SORT exported)

# EXPECTED: the export list (io_library/exports.txt), which must hold the
# 21 functions of version 1.0 at its head.
set(wanted ${EXPECTED})
list(SUBLIST wanted 0 21 first)
set(original Library_Initial Library_Release LED_Control_UMTS_LED LED_Control_GetIgnition GPIO_SetGPO_1 GPIO_SetGPO_2
    GPIO_SetGPO_3 GPIO_SetGPO_4 GPIO_ReadGPI_1 GPIO_ReadGPI_2 GPIO_ReadGPI_3 GPIO_ReadGPI_4 WDT_Switch WDT_Time_Setting
    WDT_Clear_Timer Module_Wireless_WAN_Switch Module_Wireless_LAN_Switch Power_On_Delay Power_On_Delay_Time
    Power_Off_Delay Power_Off_Delay_Time)
if(NOT first STREQUAL original)
    message(FATAL_ERROR "the export list does not start with the 21 functions of 1.0:\n  ${first}")
endif()
list(SORT wanted)
if(NOT exported STREQUAL wanted)
    message(FATAL_ERROR "exported:\n  ${exported}\nwanted:\n  ${wanted}")
endif()

execute_process(COMMAND objdump -p ${LIBRARY} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
if(NOT headers MATCHES "SONAME +${SONAME}\n" OR NOT SONAME MATCHES "^libKestrun_IO\\.so\\.[0-9]+$")
    message(FATAL_ERROR "SONAME is not ${SONAME}:\n${headers}")
endif()
