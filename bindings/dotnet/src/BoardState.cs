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
        internal BoardState(NativeBoardState s, bool watchdogRead)
        {
            LedStatusRegister = s.ledStatus;
            GpioRegister = s.gpio;
            WirelessRegister = s.wireless;
            PowerDelayRegister = s.powerDelay;
            Outputs = new ReadOnlyCollection<bool>(new[] { s.gpo1 != 0, s.gpo2 != 0, s.gpo3 != 0, s.gpo4 != 0 });
            Inputs = new ReadOnlyCollection<bool>(new[] { s.gpi1 != 0, s.gpi2 != 0, s.gpi3 != 0, s.gpi4 != 0 });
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

        /// <summary>Outputs GPO1 to GPO4 (index 0 is GPO1): true high, false low.</summary>
        public IReadOnlyList<bool> Outputs { get; private set; }

        /// <summary>Inputs GPI1 to GPI4 (index 0 is GPI1): true high, false low.</summary>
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
            return Outputs[Board.CheckLine(line) - 1];
        }

        /// <summary>Input GPI<paramref name="line"/>.</summary>
        /// <param name="line">1 to 4.</param>
        /// <returns>true high, false low.</returns>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="line"/> is not 1 to 4.</exception>
        public bool Input(int line)
        {
            return Inputs[Board.CheckLine(line) - 1];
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
}
