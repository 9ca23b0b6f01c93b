using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;

namespace Kestrun.IO
{
    /// <summary>
    /// The whole board as <see cref="Board.ReadState"/> read it in one pass: the raw register
    /// bytes and every field decoded. It does not change after it was read.
    /// </summary>
    public sealed class BoardState
    {
        // The board's register fields, as io_library decodes them (board/include/kestrun/board.h).
        private const byte LedModeBit = 0x02, IgnitionBit = 0x04;
        private const byte WwanBit = 0x01, WlanBit = 0x02;
        private const byte PowerOffTimeMask = 0x07, PowerOnTimeShift = 3, PowerOffEnableBit = 0x40, PowerOnEnableBit = 0x80;
        private const byte WatchdogTimeMask = 0x07, WatchdogEnableBit = 0x08;

        internal BoardState(NativeBoardState s, bool watchdogRead)
        {
            LedStatusRegister = s.ledStatus;
            GpioRegister = s.gpio;
            WirelessRegister = s.wireless;
            PowerDelayRegister = s.powerDelay;
            SetLines(Levels(ref s, Items.Gpo), Levels(ref s, Items.Gpi));
            Ignition = s.ignition != 0;
            LedMode = (LedMode)s.ledMode;
            WwanPower = s.wwanPower != 0;
            WlanPower = s.wlanPower != 0;
            PowerOnDelay = s.powerOnDelay != 0;
            PowerOnDelayTime = (PowerOnDelayTime)s.powerOnDelayTime;
            PowerOffDelay = s.powerOffDelay != 0;
            PowerOffDelayTime = (PowerOffDelayTime)s.powerOffDelayTime;
            if (watchdogRead)
            {
                WatchdogRegister = s.wdt;
                WatchdogEnabled = s.wdtEnabled != 0;
                WatchdogTimeout = (WatchdogTimeout)s.wdtTime;
            }
        }

        /// <summary>
        /// Makes the state a board with these values would read back, registers included, for a
        /// board of a test's own (an <see cref="IBoard"/>). Every value left out is the board's
        /// at power-on: outputs and inputs low, ignition on, every module off, delays disabled at
        /// their shortest times, the watchdog not read.
        /// </summary>
        /// <param name="outputs">GPO1 to GPO4, in that order: four values, or null for all low.</param>
        /// <param name="inputs">GPI1 to GPI4, in that order: four values, or null for all low.</param>
        /// <param name="ignition">The ignition sense input.</param>
        /// <param name="ledMode">What the LED shows.</param>
        /// <param name="wwanPower">Whether the 3.5G (WWAN) module is powered.</param>
        /// <param name="wlanPower">Whether the WLAN module is powered.</param>
        /// <param name="powerOnDelay">Whether the power-on delay is enabled.</param>
        /// <param name="powerOnDelayTime">The power-on delay's time.</param>
        /// <param name="powerOffDelay">Whether the power-off delay is enabled.</param>
        /// <param name="powerOffDelayTime">The power-off delay's time.</param>
        /// <param name="watchdogEnabled">Whether the watchdog is enabled; null: the watchdog was not read.</param>
        /// <param name="watchdogTimeout">The watchdog's time-out; given with <paramref name="watchdogEnabled"/> only.</param>
        /// <exception cref="ArgumentException">Not four outputs or inputs, or a time-out without the watchdog's state.</exception>
        /// <exception cref="ArgumentOutOfRangeException">A value is no member of its enumeration.</exception>
        public BoardState(IEnumerable<bool> outputs = null, IEnumerable<bool> inputs = null, bool ignition = true,
                          LedMode ledMode = LedMode.Wireless, bool wwanPower = false, bool wlanPower = false,
                          bool powerOnDelay = false, PowerOnDelayTime powerOnDelayTime = PowerOnDelayTime.Sec10,
                          bool powerOffDelay = false, PowerOffDelayTime powerOffDelayTime = PowerOffDelayTime.Sec20,
                          bool? watchdogEnabled = null, WatchdogTimeout? watchdogTimeout = null)
        {
            bool[] gpo = FourLines(outputs, "outputs"), gpi = FourLines(inputs, "inputs");
            Check(typeof(LedMode), ledMode, "ledMode");
            Check(typeof(PowerOnDelayTime), powerOnDelayTime, "powerOnDelayTime");
            Check(typeof(PowerOffDelayTime), powerOffDelayTime, "powerOffDelayTime");
            if (watchdogTimeout.HasValue)
            {
                if (!watchdogEnabled.HasValue)
                    throw new ArgumentException("a watchdog time-out goes with the watchdog's state (watchdogEnabled)", "watchdogTimeout");
                Check(typeof(WatchdogTimeout), watchdogTimeout.Value, "watchdogTimeout");
            }
            SetLines(gpo, gpi);
            Ignition = ignition;
            LedMode = ledMode;
            WwanPower = wwanPower;
            WlanPower = wlanPower;
            PowerOnDelay = powerOnDelay;
            PowerOnDelayTime = powerOnDelayTime;
            PowerOffDelay = powerOffDelay;
            PowerOffDelayTime = powerOffDelayTime;
            int gpio = 0;
            for (int line = 0; line < 4; line++)
                gpio |= (gpo[line] ? 1 << line : 0) | (gpi[line] ? 0x10 << line : 0);
            GpioRegister = (byte)gpio;
            LedStatusRegister = (byte)((ledMode == LedMode.WwanAndWireless ? LedModeBit : 0) | (ignition ? IgnitionBit : 0));
            WirelessRegister = (byte)((wwanPower ? WwanBit : 0) | (wlanPower ? WlanBit : 0));
            PowerDelayRegister = (byte)(((int)powerOffDelayTime & PowerOffTimeMask) | ((int)powerOnDelayTime << PowerOnTimeShift) |
                                        (powerOffDelay ? PowerOffEnableBit : 0) | (powerOnDelay ? PowerOnEnableBit : 0));
            if (watchdogEnabled.HasValue)
            {
                WatchdogTimeout timeout = watchdogTimeout ?? IO.WatchdogTimeout.Sec1;
                WatchdogEnabled = watchdogEnabled;
                WatchdogTimeout = timeout;
                WatchdogRegister = (byte)(((int)timeout & WatchdogTimeMask) | (watchdogEnabled.Value ? WatchdogEnableBit : 0));
            }
        }

        private static bool[] Levels(ref NativeBoardState s, string[] lines)
        {
            var levels = new bool[lines.Length];
            for (int i = 0; i < lines.Length; i++)
                levels[i] = Items.Field(ref s, lines[i]) != 0;
            return levels;
        }

        private static bool[] FourLines(IEnumerable<bool> lines, string name)
        {
            var levels = lines == null ? new bool[4] : new List<bool>(lines).ToArray();
            if (levels.Length != 4)
                throw new ArgumentException("four lines, 1 to 4, not " + levels.Length, name);
            return levels;
        }

        private static void Check(Type type, object value, string name)
        {
            if (!Enum.IsDefined(type, value))
                throw new ArgumentOutOfRangeException(name, value, "no member of " + type.Name);
        }

        private void SetLines(bool[] gpo, bool[] gpi)
        {
            Gpo = new Lines(gpo);
            Gpi = new Lines(gpi);
#pragma warning disable 618 // the 0-based lists, kept for the programs that use them
            Outputs = new ReadOnlyCollection<bool>(gpo);
            Inputs = new ReadOnlyCollection<bool>(gpi);
#pragma warning restore 618
        }

        /// <summary>The LED and ignition register (port 0xEE0) as read.</summary>
        public byte LedStatusRegister { get; private set; }

        /// <summary>The general-purpose I/O register (port 0xEE4) as read: outputs in bits 0-3, inputs in bits 4-7.</summary>
        public byte GpioRegister { get; private set; }

        /// <summary>The module power register (configuration bank register 0xE6) as read.</summary>
        public byte WirelessRegister { get; private set; }

        /// <summary>The power delay register (configuration bank register 0xE7) as read.</summary>
        public byte PowerDelayRegister { get; private set; }

        /// <summary>The watchdog register (port 0xEE5) as read, or null when it was not read.</summary>
        public byte? WatchdogRegister { get; private set; }

        /// <summary>Outputs GPO1 to GPO4, by line: <c>Gpo[1]</c> is GPO1; true high, false low.</summary>
        public Lines Gpo { get; private set; }

        /// <summary>Inputs GPI1 to GPI4, by line: <c>Gpi[1]</c> is GPI1; true high, false low.</summary>
        public Lines Gpi { get; private set; }

        /// <summary>Outputs GPO1 to GPO4, index 0 for GPO1: true high, false low.</summary>
        [Obsolete("Outputs counts from 0, the board from 1: use Gpo[line] or Output(line)")]
        public IReadOnlyList<bool> Outputs { get; private set; }

        /// <summary>Inputs GPI1 to GPI4, index 0 for GPI1: true high, false low.</summary>
        [Obsolete("Inputs counts from 0, the board from 1: use Gpi[line] or Input(line)")]
        public IReadOnlyList<bool> Inputs { get; private set; }

        /// <summary>The ignition sense input: true on, false off.</summary>
        public bool Ignition { get; private set; }

        /// <summary>What the LED shows.</summary>
        public LedMode LedMode { get; private set; }

        /// <summary>Whether the 3.5G (WWAN) module is powered.</summary>
        public bool WwanPower { get; private set; }

        /// <summary>Whether the WLAN module is powered.</summary>
        public bool WlanPower { get; private set; }

        /// <summary>Whether the power-on delay is enabled.</summary>
        public bool PowerOnDelay { get; private set; }

        /// <summary>The power-on delay's time (also while the delay is disabled).</summary>
        public PowerOnDelayTime PowerOnDelayTime { get; private set; }

        /// <summary>Whether the power-off delay is enabled.</summary>
        public bool PowerOffDelay { get; private set; }

        /// <summary>The power-off delay's time (also while the delay is disabled).</summary>
        public PowerOffDelayTime PowerOffDelayTime { get; private set; }

        /// <summary>Whether the watchdog is enabled, or null when the watchdog register was not read.</summary>
        public bool? WatchdogEnabled { get; private set; }

        /// <summary>The watchdog's time-out, or null when the watchdog register was not read.</summary>
        public WatchdogTimeout? WatchdogTimeout { get; private set; }

        /// <summary>Output GPO<paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <returns>true high, false low.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="line"/> is not 1 to 4.</exception>
        public bool Output(int line)
        {
            return Gpo[line];
        }

        /// <summary>Input GPI<paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <returns>true high, false low.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="line"/> is not 1 to 4.</exception>
        public bool Input(int line)
        {
            return Gpi[line];
        }

        /// <summary>The raw registers as kestrun-sim status prints them, e.g. "0xEE0=0x04 0xEE4=0x12 0xE6=0x02 0xE7=0xA8".</summary>
        /// <returns>The register bytes, the watchdog's only when it was read.</returns>
        public override string ToString()
        {
            string text = string.Format(CultureInfo.InvariantCulture, "0xEE0=0x{0:X2} 0xEE4=0x{1:X2}", LedStatusRegister, GpioRegister);
            if (WatchdogRegister.HasValue)
                text += string.Format(CultureInfo.InvariantCulture, " 0xEE5=0x{0:X2}", WatchdogRegister.Value);
            return text + string.Format(CultureInfo.InvariantCulture, " 0xE6=0x{0:X2} 0xE7=0x{1:X2}", WirelessRegister, PowerDelayRegister);
        }
    }

    /// <summary>Four lines' levels, by line number 1 to 4 as on the board; enumerated from line 1.</summary>
    public sealed class Lines : IEnumerable<bool>
    {
        private readonly bool[] levels;

        internal Lines(bool[] levels)
        {
            this.levels = (bool[])levels.Clone();
        }

        /// <summary>The level of line <paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <returns>true high, false low.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="line"/> is not 1 to 4.</exception>
        public bool this[int line]
        {
            get { return levels[Board.CheckLine(line) - 1]; }
        }

        /// <summary>The number of lines, 4.</summary>
        public int Count
        {
            get { return levels.Length; }
        }

        /// <summary>The levels of lines 1 to 4, in that order.</summary>
        /// <returns>The levels.</returns>
        public IEnumerator<bool> GetEnumerator()
        {
            return ((IEnumerable<bool>)levels).GetEnumerator();
        }

        System.Collections.IEnumerator System.Collections.IEnumerable.GetEnumerator()
        {
            return GetEnumerator();
        }

        /// <summary>The levels as "1=high 2=low 3=low 4=low".</summary>
        /// <returns>The levels by line.</returns>
        public override string ToString()
        {
            var parts = new string[levels.Length];
            for (int i = 0; i < levels.Length; i++)
                parts[i] = (i + 1).ToString(CultureInfo.InvariantCulture) + "=" + (levels[i] ? "high" : "low");
            return string.Join(" ", parts);
        }
    }
}
