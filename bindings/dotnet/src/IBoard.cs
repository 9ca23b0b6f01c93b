using System;
using System.Threading;
using System.Threading.Tasks;

namespace Kestrun.IO
{
    /// <summary>
    /// What a program does with the board: <see cref="Board"/> does it through the Kestrun_IO
    /// library. A program that takes an <see cref="IBoard"/> can be tested with a board of its
    /// tests' own, whose <see cref="ReadState"/> returns states made with the public constructor
    /// of <see cref="BoardState"/>.
    /// Lines are numbered from 1, as on the board.
    /// </summary>
    public interface IBoard : IDisposable
    {
        /// <summary>Sets output GPO<paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <param name="high">true high, false low.</param>
        void SetOutput(int line, bool high);

        /// <summary>Reads input GPI<paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <returns>true high, false low.</returns>
        bool ReadInput(int line);

        /// <summary>Reads the ignition sense input.</summary>
        /// <returns>true on, false off.</returns>
        bool ReadIgnition();

        /// <summary>Sets what the LED shows.</summary>
        /// <param name="mode">The LED mode.</param>
        void SetLedMode(LedMode mode);

        /// <summary>Powers the 3.5G (WWAN) module on or off.</summary>
        /// <param name="on">true on, false off.</param>
        void SetWwanPower(bool on);

        /// <summary>Powers the WLAN module on or off.</summary>
        /// <param name="on">true on, false off.</param>
        void SetWlanPower(bool on);

        /// <summary>Enables or disables the power-on delay.</summary>
        /// <param name="enabled">true enabled.</param>
        void SetPowerOnDelay(bool enabled);

        /// <summary>Sets the power-on delay's time.</summary>
        /// <param name="time">The time.</param>
        void SetPowerOnDelayTime(PowerOnDelayTime time);

        /// <summary>Enables or disables the power-off delay.</summary>
        /// <param name="enabled">true enabled.</param>
        void SetPowerOffDelay(bool enabled);

        /// <summary>Sets the power-off delay's time.</summary>
        /// <param name="time">The time.</param>
        void SetPowerOffDelayTime(PowerOffDelayTime time);

        /// <summary>Enables or disables the watchdog.</summary>
        /// <param name="enabled">true enabled.</param>
        void SetWatchdog(bool enabled);

        /// <summary>Sets the watchdog's time-out.</summary>
        /// <param name="timeout">The time-out.</param>
        void SetWatchdogTimeout(WatchdogTimeout timeout);

        /// <summary>Restarts the watchdog's count.</summary>
        void ClearWatchdogTimer();

        /// <summary>Reads the whole board in one pass.</summary>
        /// <param name="watchdog">Read the watchdog register too, which restarts its count.</param>
        /// <returns>The board's state.</returns>
        BoardState ReadState(bool watchdog = false);

        /// <summary>Waits until <paramref name="input"/> reads <paramref name="value"/> for <paramref name="hold"/>.</summary>
        /// <param name="input">The input to watch.</param>
        /// <param name="value">The value to wait for.</param>
        /// <param name="hold">How long the value must hold.</param>
        /// <param name="timeout">Give up after this long; null waits for ever.</param>
        /// <param name="interval">Time between two readings; null: 100 ms.</param>
        /// <param name="cancellationToken">Ends the wait.</param>
        /// <returns>true when the value held, false when the time-out came first.</returns>
        Task<bool> WaitForAsync(Input input, bool value, TimeSpan hold = default(TimeSpan), TimeSpan? timeout = null,
                                TimeSpan? interval = null, CancellationToken cancellationToken = default(CancellationToken));
    }
}
