using System;

namespace Kestrun.IO
{
    /// <summary>What the board's LED shows.</summary>
    public enum LedMode
    {
        /// <summary>"LED for Wireless": the LED shows the WLAN module only.</summary>
        Wireless = 0,

        /// <summary>"LED for 3.5G and Wireless": the LED shows the 3.5G (WWAN) and the WLAN module.</summary>
        WwanAndWireless = 1,
    }

    /// <summary>An input <see cref="Board.WaitForAsync"/> can wait for.</summary>
    public enum Input
    {
        /// <summary>General-purpose input GPI1.</summary>
        Gpi1 = 1,

        /// <summary>General-purpose input GPI2.</summary>
        Gpi2 = 2,

        /// <summary>General-purpose input GPI3.</summary>
        Gpi3 = 3,

        /// <summary>General-purpose input GPI4.</summary>
        Gpi4 = 4,

        /// <summary>The ignition sense input (true: ignition on).</summary>
        Ignition = 5,
    }

    /// <summary>
    /// How long the board waits before it powers on: the power-on delay's time codes. The value
    /// of each member is the code the library takes.
    /// </summary>
    public enum PowerOnDelayTime
    {
        /// <summary>10 seconds (code 0).</summary>
        Sec10 = 0,

        /// <summary>30 seconds (code 1).</summary>
        Sec30 = 1,

        /// <summary>1 minute (code 2).</summary>
        Min1 = 2,

        /// <summary>5 minutes (code 3).</summary>
        Min5 = 3,

        /// <summary>10 minutes (code 4).</summary>
        Min10 = 4,

        /// <summary>15 minutes (code 5).</summary>
        Min15 = 5,

        /// <summary>30 minutes (code 6).</summary>
        Min30 = 6,

        /// <summary>1 hour (code 7).</summary>
        Hour1 = 7,
    }

    /// <summary>
    /// How long the board keeps running after the ignition goes off: the power-off delay's time
    /// codes. The value of each member is the code the library takes.
    /// </summary>
    public enum PowerOffDelayTime
    {
        /// <summary>20 seconds (code 0).</summary>
        Sec20 = 0,

        /// <summary>1 minute (code 1).</summary>
        Min1 = 1,

        /// <summary>5 minutes (code 2).</summary>
        Min5 = 2,

        /// <summary>10 minutes (code 3).</summary>
        Min10 = 3,

        /// <summary>30 minutes (code 4).</summary>
        Min30 = 4,

        /// <summary>1 hour (code 5).</summary>
        Hour1 = 5,

        /// <summary>6 hours (code 6).</summary>
        Hour6 = 6,

        /// <summary>18 hours (code 7).</summary>
        Hour18 = 7,
    }

    /// <summary>
    /// The watchdog's time-out: the board resets 2^code seconds after the watchdog register was
    /// last accessed. The value of each member is the code the library takes.
    /// </summary>
    public enum WatchdogTimeout
    {
        /// <summary>1 second (code 0).</summary>
        Sec1 = 0,

        /// <summary>2 seconds (code 1).</summary>
        Sec2 = 1,

        /// <summary>4 seconds (code 2).</summary>
        Sec4 = 2,

        /// <summary>8 seconds (code 3).</summary>
        Sec8 = 3,

        /// <summary>16 seconds (code 4).</summary>
        Sec16 = 4,

        /// <summary>32 seconds (code 5).</summary>
        Sec32 = 5,

        /// <summary>64 seconds (code 6).</summary>
        Sec64 = 6,

        /// <summary>128 seconds (code 7).</summary>
        Sec128 = 7,
    }

    /// <summary>The time each time code stands for.</summary>
    public static class TimeCodeExtensions
    {
        private static readonly TimeSpan[] PowerOnTimes =
        {
            TimeSpan.FromSeconds(10), TimeSpan.FromSeconds(30), TimeSpan.FromMinutes(1), TimeSpan.FromMinutes(5),
            TimeSpan.FromMinutes(10), TimeSpan.FromMinutes(15), TimeSpan.FromMinutes(30), TimeSpan.FromHours(1),
        };

        private static readonly TimeSpan[] PowerOffTimes =
        {
            TimeSpan.FromSeconds(20), TimeSpan.FromMinutes(1), TimeSpan.FromMinutes(5), TimeSpan.FromMinutes(10),
            TimeSpan.FromMinutes(30), TimeSpan.FromHours(1), TimeSpan.FromHours(6), TimeSpan.FromHours(18),
        };

        /// <summary>The power-on delay <paramref name="time"/> stands for.</summary>
        /// <param name="time">A power-on delay time.</param>
        /// <returns>Its length.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="time"/> is no member of the enumeration.</exception>
        public static TimeSpan ToTimeSpan(this PowerOnDelayTime time)
        {
            return PowerOnTimes[Codes.Check((int)time, "time")];
        }

        /// <summary>The power-off delay <paramref name="time"/> stands for.</summary>
        /// <param name="time">A power-off delay time.</param>
        /// <returns>Its length.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="time"/> is no member of the enumeration.</exception>
        public static TimeSpan ToTimeSpan(this PowerOffDelayTime time)
        {
            return PowerOffTimes[Codes.Check((int)time, "time")];
        }

        /// <summary>The watchdog time-out <paramref name="timeout"/> stands for.</summary>
        /// <param name="timeout">A watchdog time-out.</param>
        /// <returns>Its length: 2^code seconds.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="timeout"/> is no member of the enumeration.</exception>
        public static TimeSpan ToTimeSpan(this WatchdogTimeout timeout)
        {
            return TimeSpan.FromSeconds(1 << Codes.Check((int)timeout, "timeout"));
        }
    }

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
