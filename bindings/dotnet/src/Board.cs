using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Kestrun.IO
{
    /// <summary>
    /// The board's own I/O: outputs, inputs, ignition, LED mode, module power, power delays and
    /// the watchdog, through the Kestrun_IO library.
    /// </summary>
    /// <remarks>
    /// <para>
    /// Every method is one call of the library, which is thread-safe and shares one lock with every
    /// other program using the board, so a <see cref="Board"/> may be used from several threads.
    /// A failed call throws <see cref="KestrunIOException"/> with the library's reason; arguments
    /// the board does not take throw <see cref="ArgumentOutOfRangeException"/> before the board is
    /// touched.
    /// </para>
    /// <para>
    /// The library is one per process: <see cref="Dispose"/> releases it (shuts the port-access
    /// driver down and unloads it) for the whole process. Another <see cref="Board"/> still in use
    /// goes on working, as the library starts again on its next call.
    /// </para>
    /// </remarks>
    public sealed class Board : IBoard
    {
        /// <summary>
        /// The version of the Kestrun_IO library the process loaded (Library_Version),
        /// "MAJOR.MINOR.PATCH"; it may be later than the one this binding was built with. Starts
        /// no driver and touches no port.
        /// </summary>
        /// <exception cref="DllNotFoundException">The Kestrun_IO library itself is not found.</exception>
        /// <exception cref="EntryPointNotFoundException">The library is older than 1.1.</exception>
        public static string LibraryVersion
        {
            get { return Marshal.PtrToStringAnsi(NativeMethods.Library_Version()) ?? string.Empty; }
        }

        private int disposed;

        /// <summary>Starts the library: loads the port-access driver and starts it.</summary>
        /// <exception cref="KestrunIOException">
        /// The driver is not found, is incomplete or refuses to start (on the hardware: the process
        /// may not do port I/O), or the board's lock cannot be had.
        /// </exception>
        /// <exception cref="DllNotFoundException">The Kestrun_IO library itself is not found.</exception>
        public Board()
        {
            if (NativeMethods.Library_Initial() != 1)
                throw KestrunIOException.FromLastError();
        }

        /// <summary>Sets output GPO<paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <param name="high">true high, false low.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="line"/> is not 1 to 4.</exception>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetOutput(int line, bool high)
        {
            CheckLine(line);
            ThrowIfDisposed();
            int level = high ? 1 : 0;
            Done(Items.Set(Items.Gpo[line - 1], level));
        }

        /// <summary>Reads input GPI<paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <returns>true high, false low.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="line"/> is not 1 to 4.</exception>
        /// <exception cref="KestrunIOException">The register could not be read.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public bool ReadInput(int line)
        {
            CheckLine(line);
            ThrowIfDisposed();
            return Bit(Items.Read(Items.Gpi[line - 1]));
        }

        /// <summary>Reads the ignition sense input.</summary>
        /// <returns>true ignition on, false off.</returns>
        /// <exception cref="KestrunIOException">The register could not be read.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public bool ReadIgnition()
        {
            ThrowIfDisposed();
            return Bit(Items.Read("ignition"));
        }

        /// <summary>Selects what the LED shows.</summary>
        /// <param name="mode">The LED mode.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="mode"/> is no member of <see cref="LedMode"/>.</exception>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetLedMode(LedMode mode)
        {
            if (mode != LedMode.Wireless && mode != LedMode.WwanAndWireless)
                throw new ArgumentOutOfRangeException("mode", mode, "the LED mode is Wireless or WwanAndWireless");
            ThrowIfDisposed();
            Done(Items.Set("led", (int)mode));
        }

        /// <summary>Switches the power of the 3.5G (WWAN) module.</summary>
        /// <param name="on">true on, false off.</param>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetWwanPower(bool on)
        {
            ThrowIfDisposed();
            Done(Items.Set("wwan", on ? 1 : 0));
        }

        /// <summary>Switches the power of the WLAN module.</summary>
        /// <param name="on">true on, false off.</param>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetWlanPower(bool on)
        {
            ThrowIfDisposed();
            Done(Items.Set("wlan", on ? 1 : 0));
        }

        /// <summary>Enables or disables the power-on delay.</summary>
        /// <param name="enabled">true enabled, false disabled.</param>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetPowerOnDelay(bool enabled)
        {
            ThrowIfDisposed();
            Done(Items.Set("power-on-delay", enabled ? 1 : 0));
        }

        /// <summary>Sets the power-on delay's time; whether the delay is enabled stays as it is.</summary>
        /// <param name="time">The time.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="time"/> is no member of <see cref="PowerOnDelayTime"/>.</exception>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetPowerOnDelayTime(PowerOnDelayTime time)
        {
            int code = Codes.Check((int)time, "time");
            ThrowIfDisposed();
            Done(Items.Set("power-on-delay-time", code));
        }

        /// <summary>Enables or disables the power-off delay.</summary>
        /// <param name="enabled">true enabled, false disabled.</param>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetPowerOffDelay(bool enabled)
        {
            ThrowIfDisposed();
            Done(Items.Set("power-off-delay", enabled ? 1 : 0));
        }

        /// <summary>Sets the power-off delay's time; whether the delay is enabled stays as it is.</summary>
        /// <param name="time">The time.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="time"/> is no member of <see cref="PowerOffDelayTime"/>.</exception>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetPowerOffDelayTime(PowerOffDelayTime time)
        {
            int code = Codes.Check((int)time, "time");
            ThrowIfDisposed();
            Done(Items.Set("power-off-delay-time", code));
        }

        /// <summary>
        /// Enables or disables the hardware watchdog. Enabled, it resets the board when its
        /// time-out passes without an access to the watchdog register (<see cref="ClearWatchdogTimer"/>);
        /// this call is such an access too.
        /// </summary>
        /// <param name="enabled">true enabled, false disabled.</param>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetWatchdog(bool enabled)
        {
            ThrowIfDisposed();
            Done(Items.Set("wdt", enabled ? 1 : 0));
        }

        /// <summary>Sets the watchdog's time-out; whether the watchdog is enabled stays as it is.</summary>
        /// <param name="timeout">The time-out.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="timeout"/> is no member of <see cref="WatchdogTimeout"/>.</exception>
        /// <exception cref="KestrunIOException">The register could not be read or written.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void SetWatchdogTimeout(WatchdogTimeout timeout)
        {
            int code = Codes.Check((int)timeout, "timeout");
            ThrowIfDisposed();
            Done(Items.Set("wdt-timeout", code));
        }

        /// <summary>Restarts the watchdog's count (one read of the watchdog register; nothing is written).</summary>
        /// <exception cref="KestrunIOException">The register could not be read.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public void ClearWatchdogTimer()
        {
            ThrowIfDisposed();
            Done(NativeMethods.WDT_Clear_Timer());
        }

        /// <summary>
        /// Reads the whole board in one pass, under the board's lock, so that no other program's
        /// change lands between its parts.
        /// </summary>
        /// <param name="watchdog">
        /// Read the watchdog register too. Only when asked: on this board every read of the
        /// watchdog register restarts the watchdog's count, so a status display or service that
        /// polls the board must leave this false, or it keeps a hung system alive and the watchdog
        /// never resets it.
        /// </param>
        /// <returns>The board's state; its watchdog fields are null unless <paramref name="watchdog"/> was true.</returns>
        /// <exception cref="KestrunIOException">A register could not be read.</exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public BoardState ReadState(bool watchdog = false)
        {
            ThrowIfDisposed();
            var state = new NativeBoardState { size = StateSize };
            Done(NativeMethods.Board_Read_State(ref state, watchdog ? NativeMethods.BoardStateWatchdog : 0));
            return new BoardState(state, watchdog);
        }

        /// <summary>
        /// Waits until <paramref name="input"/> reads <paramref name="value"/> at every poll for
        /// <paramref name="hold"/>, as "kestrun-io wait" does: one reading of the other value starts
        /// the hold again.
        /// </summary>
        /// <param name="input">The input to watch.</param>
        /// <param name="value">The value to wait for: true high (ignition on), false low (off).</param>
        /// <param name="hold">How long the value must hold; zero: the first reading of it ends the wait.</param>
        /// <param name="timeout">Give up after this long; null waits for ever.</param>
        /// <param name="interval">Time between two readings; null: 100 ms. A change shorter than this may be missed.</param>
        /// <param name="cancellationToken">Ends the wait: the task is then cancelled, never true.</param>
        /// <returns>true when the value held, false when the time-out came first.</returns>
        /// <remarks>
        /// The first reading is made before this method returns, on the caller's thread; a failed
        /// reading ends the wait with <see cref="KestrunIOException"/>. The board is read through
        /// the input's own function, never through the watchdog register.
        /// </remarks>
        /// <exception cref="ArgumentOutOfRangeException">
        /// <paramref name="input"/> is no member of <see cref="Input"/>, <paramref name="hold"/> or
        /// <paramref name="timeout"/> is negative, or <paramref name="interval"/> is not positive.
        /// </exception>
        /// <exception cref="ObjectDisposedException">The board was disposed.</exception>
        public Task<bool> WaitForAsync(Input input, bool value, TimeSpan hold = default(TimeSpan), TimeSpan? timeout = null,
                                       TimeSpan? interval = null, CancellationToken cancellationToken = default(CancellationToken))
        {
            if (input < Input.Gpi1 || input > Input.Ignition)
                throw new ArgumentOutOfRangeException("input", input, "an input is Gpi1 to Gpi4 or Ignition");
            if (hold < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException("hold", hold, "the hold time is not negative");
            if (timeout.HasValue && timeout.Value < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException("timeout", timeout, "the time-out is not negative");
            TimeSpan every = interval ?? TimeSpan.FromMilliseconds(100);
            if (every <= TimeSpan.Zero)
                throw new ArgumentOutOfRangeException("interval", interval, "the interval is positive");
            ThrowIfDisposed();
            return Wait(input, value, hold, timeout, every, cancellationToken);
        }

        private async Task<bool> Wait(Input input, bool value, TimeSpan hold, TimeSpan? timeout, TimeSpan interval,
                                      CancellationToken cancellationToken)
        {
            Stopwatch clock = Stopwatch.StartNew();
            TimeSpan deadline = timeout ?? TimeSpan.MaxValue;
            TimeSpan? heldSince = null;
            for (TimeSpan poll = TimeSpan.Zero;;)
            {
                cancellationToken.ThrowIfCancellationRequested();
                bool holds = (input == Input.Ignition ? ReadIgnition() : ReadInput((int)input)) == value;
                TimeSpan now = clock.Elapsed;
                // The value must be read at every poll through the whole hold: one reading of the
                // other value starts the hold again.
                if (!holds)
                    heldSince = null;
                else if (!heldSince.HasValue)
                    heldSince = now;
                if (heldSince.HasValue && now - heldSince.Value >= hold)
                    return true;
                if (now >= deadline)
                    return false;
                // A late wake-up skips the polls it missed instead of catching up on them.
                if (now >= poll)
                    poll = Sum(poll, interval) > now ? Sum(poll, interval) : Sum(now, interval);
                TimeSpan wake = poll < deadline ? poll : deadline;
                if (heldSince.HasValue && Sum(heldSince.Value, hold) < wake)
                    wake = Sum(heldSince.Value, hold);
                await Task.Delay(Milliseconds(wake - clock.Elapsed), cancellationToken).ConfigureAwait(false);
            }
        }

        // A hold, time-out or interval of TimeSpan.MaxValue means "never", not an overflow.
        private static TimeSpan Sum(TimeSpan a, TimeSpan b)
        {
            return a > TimeSpan.MaxValue - b ? TimeSpan.MaxValue : a + b;
        }

        // Task.Delay takes whole milliseconds up to int.MaxValue; rounding up never wakes before
        // the hold or the deadline has passed, which would cost an extra poll.
        private static int Milliseconds(TimeSpan span)
        {
            if (span <= TimeSpan.Zero)
                return 0;
            double ms = Math.Ceiling(span.TotalMilliseconds);
            return ms >= int.MaxValue ? int.MaxValue - 1 : (int)ms;
        }

        /// <summary>
        /// Releases the library: shuts the port-access driver down and unloads it, for the whole
        /// process. Calling it again does nothing.
        /// </summary>
        public void Dispose()
        {
            if (Interlocked.Exchange(ref disposed, 1) == 0)
                NativeMethods.Library_Release();
        }

        internal static readonly uint StateSize = (uint)Marshal.SizeOf(typeof(NativeBoardState));

        internal static int CheckLine(int line)
        {
            if (line < 1 || line > 4)
                throw new ArgumentOutOfRangeException("line", line, "a line is 1 to 4");
            return line;
        }

        private void ThrowIfDisposed()
        {
            if (Volatile.Read(ref disposed) != 0)
                throw new ObjectDisposedException(typeof(Board).FullName);
        }

        private static void Done(int result)
        {
            if (result != 1)
                throw KestrunIOException.FromLastError();
        }

        private static bool Bit(int result)
        {
            if (result < 0)
                throw KestrunIOException.FromLastError();
            return result == 1;
        }
    }
}
