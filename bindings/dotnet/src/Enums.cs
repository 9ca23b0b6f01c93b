using System;

namespace Kestrun.IO
{
    // LedMode, Input, the time tables' enums and their lengths (TimeCodeExtensions) are made from
    // the board's vocabulary: Vocabulary.cs, written at build time.

    internal static class Codes
    {
        // A three-bit field: the library would take 8 or -1 as "read only" and fail with a bad
        // argument after touching the board, so out-of-range values never reach it.
        internal static int Check(int code, string parameter)
        {
            if (code < 0 || code > 7)
                throw new ArgumentOutOfRangeException(parameter, code, "a time code is 0 to 7");
            return code;
        }
    }
}
