using System;
using System.Runtime.InteropServices;

namespace Kestrun.IO
{
    /// <summary>
    /// The library's exported functions, one to one, as Kestrun_IO.h declares them: the items'
    /// setting and reading calls, and Board_State (NativeBoardState), are made from the board's
    /// vocabulary (Vocabulary.cs, written at build time).
    /// </summary>
    /// <remarks>
    /// "Kestrun_IO" without an extension: Windows loads Kestrun_IO.dll, and Mono maps the name to
    /// libKestrun_IO.so.1 through Kestrun.IO.dll.config, so the runtime package's file is found and
    /// not only the development package's libKestrun_IO.so link. Cdecl everywhere: the header
    /// declares no calling convention, which is cdecl on x86, and on x86 the platform default of
    /// .NET (stdcall) would unbalance the stack on every call. ExactSpelling keeps Windows from
    /// probing for A/W variants of the names first.
    /// </remarks>
    internal static partial class NativeMethods
    {
        internal const string Library = "Kestrun_IO";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Library_Initial();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void Library_Release();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int WDT_Clear_Timer();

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
}
