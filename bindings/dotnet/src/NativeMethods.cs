using System;
using System.Runtime.InteropServices;

namespace Kestrun.IO
{
    /// <summary>The library's exported functions, one to one, as Kestrun_IO.h declares them.</summary>
    /// <remarks>
    /// "Kestrun_IO" without an extension: Windows loads Kestrun_IO.dll, and Mono maps the name to
    /// libKestrun_IO.so.1 through Kestrun.IO.dll.config, so the runtime package's file is found and
    /// not only the development package's libKestrun_IO.so link. Cdecl everywhere: the header
    /// declares no calling convention, which is cdecl on x86, and on x86 the platform default of
    /// .NET (stdcall) would unbalance the stack on every call. ExactSpelling keeps Windows from
    /// probing for A/W variants of the names first.
    /// </remarks>
    internal static class NativeMethods
    {
        internal const string Library = "Kestrun_IO";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Library_Initial();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void Library_Release();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int LED_Control_UMTS_LED(int sw);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int LED_Control_GetIgnition();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_SetGPO_1(int level);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_SetGPO_2(int level);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_SetGPO_3(int level);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_SetGPO_4(int level);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_ReadGPI_1();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_ReadGPI_2();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_ReadGPI_3();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int GPIO_ReadGPI_4();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int WDT_Switch(int sw);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int WDT_Time_Setting(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int WDT_Clear_Timer();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Module_Wireless_WAN_Switch(int sw);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Module_Wireless_LAN_Switch(int sw);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Power_On_Delay(int sw);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Power_On_Delay_Time(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Power_Off_Delay(int sw);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Power_Off_Delay_Time(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Board_Read_State(ref NativeBoardState state, int flags);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Library_Last_Error();

        // A pointer, not a string: the text belongs to the library, and a string return would
        // have the marshaller free it.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr Library_Last_Error_Text();

        // Likewise a static string of the library's.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr Library_Version();

        internal const int BoardStateWatchdog = 0x1;
    }

    /// <summary>Board_State as Kestrun_IO.h lays it out.</summary>
    /// <remarks>
    /// The four-element arrays are written out as single fields so that the structure stays
    /// blittable: it is then passed by pointer, with no copying by the marshaller. Fields are only
    /// ever added at the end, as in the header; `size` tells the library how much of it this
    /// binding knows.
    /// </remarks>
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeBoardState
    {
        internal uint size;

        internal byte ledStatus;
        internal byte gpio;
        internal byte wireless;
        internal byte powerDelay;
        internal byte wdt;

        internal int gpo1, gpo2, gpo3, gpo4;
        internal int gpi1, gpi2, gpi3, gpi4;
        internal int ignition;
        internal int ledMode;
        internal int wwanPower;
        internal int wlanPower;
        internal int powerOnDelay;
        internal int powerOnDelayTime;
        internal int powerOffDelay;
        internal int powerOffDelayTime;
        internal int wdtEnabled;
        internal int wdtTime;
    }
}
