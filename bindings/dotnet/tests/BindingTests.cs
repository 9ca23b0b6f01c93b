using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Kestrun.IO.Tests
{
    // The binding on the simulated board, run under "kestrun-sim run --fresh": every call is
    // checked against what the board holds afterwards (kestrun-sim status --json), not against
    // what the binding says about itself.
    //   BindingTests.exe KESTRUN_SIM LAYOUT_PROGRAM VALUE_CASES
    internal static partial class Program
    {
        private static Sim sim;
        private static string layoutProgram;
        private static string valueCases;

        private static int Main(string[] args)
        {
            if (args.Length != 3 || Environment.GetEnvironmentVariable("KESTRUN_SIM_STATE") == null)
            {
                Console.Error.WriteLine("usage: kestrun-sim run --fresh -- mono BindingTests.exe KESTRUN_SIM LAYOUT_PROGRAM VALUE_CASES");
                return 2;
            }
            sim = new Sim(args[0]);
            layoutProgram = args[1];
            valueCases = args[2];

            var cases = new List<Case>();
            cases.AddRange(OutputCases());
            cases.AddRange(SettingCases());
            cases.AddRange(InputCases());
            cases.AddRange(StateCases());
            cases.AddRange(TimeCodeCases());
            cases.AddRange(ValueCases());
            cases.AddRange(ItemCases());
            cases.AddRange(FailureCases());
            cases.AddRange(ArgumentCases());
            cases.AddRange(DisposeCases());
            cases.AddRange(WaitCases());
            cases.AddRange(ApiCases());

            int passed = 0, failed = 0;
            foreach (Case c in cases)
            {
                try
                {
                    sim.Run("reset");
                    c.Body();
                    Console.WriteLine("PASS " + c.Name);
                    passed++;
                }
                catch (Exception e)
                {
                    Exception inner = e is AggregateException ? e.InnerException : e;
                    Console.WriteLine("FAIL " + c.Name + ": " + inner.GetType().Name + ": " + inner.Message);
                    Console.WriteLine(inner.StackTrace);
                    failed++;
                }
            }
            Console.WriteLine("{0} passed, {1} failed", passed, failed);
            return failed == 0 ? 0 : 1;
        }

        // ---- Outputs and settings: each call against the register it changes -------------------

        private static IEnumerable<Case> OutputCases()
        {
            int[] bits = { 0x01, 0x02, 0x04, 0x08 };
            for (int line = 1; line <= 4; line++)
            {
                int l = line, bit = bits[line - 1];
                yield return new Case("output GPO" + l + " high then low", () =>
                {
                    using (var board = new Board())
                    {
                        board.SetOutput(l, true);
                        Expect.Equal(bit, sim.Raw("gpio"), "0xEE4 after high");
                        Expect.Equal("high", sim.Word("outputs", "gpo" + l), "status");
                        board.SetOutput(l, false);
                        Expect.Equal(0x00, sim.Raw("gpio"), "0xEE4 after low");
                    }
                });
            }
        }

        private sealed class Setting
        {
            internal string Name, Register;
            internal Action<Board> On, Off;
            internal int OnValue, OffValue;
        }

        private static IEnumerable<Case> SettingCases()
        {
            // A fresh board has the ignition on: 0xEE0 reads 0x04 besides the LED mode bit.
            var settings = new[]
            {
                new Setting { Name = "LED mode", Register = "led_status", On = b => b.SetLedMode(LedMode.WwanAndWireless),
                              OnValue = 0x06, Off = b => b.SetLedMode(LedMode.Wireless), OffValue = 0x04 },
                new Setting { Name = "WWAN power", Register = "wireless", On = b => b.SetWwanPower(true), OnValue = 0x01,
                              Off = b => b.SetWwanPower(false), OffValue = 0x00 },
                new Setting { Name = "WLAN power", Register = "wireless", On = b => b.SetWlanPower(true), OnValue = 0x02,
                              Off = b => b.SetWlanPower(false), OffValue = 0x00 },
                new Setting { Name = "power-on delay", Register = "power_delay", On = b => b.SetPowerOnDelay(true),
                              OnValue = 0x80, Off = b => b.SetPowerOnDelay(false), OffValue = 0x00 },
                new Setting { Name = "power-off delay", Register = "power_delay", On = b => b.SetPowerOffDelay(true),
                              OnValue = 0x40, Off = b => b.SetPowerOffDelay(false), OffValue = 0x00 },
                new Setting { Name = "power-on delay time", Register = "power_delay",
                              On = b => b.SetPowerOnDelayTime(PowerOnDelayTime.Min15), OnValue = 0x28,
                              Off = b => b.SetPowerOnDelayTime(PowerOnDelayTime.Sec10), OffValue = 0x00 },
                new Setting { Name = "power-off delay time", Register = "power_delay",
                              On = b => b.SetPowerOffDelayTime(PowerOffDelayTime.Hour18), OnValue = 0x07,
                              Off = b => b.SetPowerOffDelayTime(PowerOffDelayTime.Sec20), OffValue = 0x00 },
                new Setting { Name = "watchdog time-out", Register = "wdt",
                              On = b => b.SetWatchdogTimeout(WatchdogTimeout.Sec128), OnValue = 0x07,
                              Off = b => b.SetWatchdogTimeout(WatchdogTimeout.Sec1), OffValue = 0x00 },
                // With the longest time-out first, so the board cannot reset under the test.
                new Setting { Name = "watchdog enable", Register = "wdt",
                              On = b => { b.SetWatchdogTimeout(WatchdogTimeout.Sec128); b.SetWatchdog(true); }, OnValue = 0x0F,
                              Off = b => b.SetWatchdog(false), OffValue = 0x07 },
            };
            foreach (Setting s in settings)
            {
                Setting row = s;
                yield return new Case("setting " + row.Name + " on then off", () =>
                {
                    using (var board = new Board())
                    {
                        row.On(board);
                        Expect.Equal(row.OnValue, sim.Raw(row.Register), row.Register + " after on");
                        row.Off(board);
                        Expect.Equal(row.OffValue, sim.Raw(row.Register), row.Register + " after off");
                    }
                });
            }
            yield return new Case("watchdog timer cleared by one read of 0xEE5 and no write", () =>
            {
                using (var board = new Board())
                {
                    long before = sim.LastSeq();
                    board.ClearWatchdogTimer();
                    List<Dictionary<string, object>> calls = sim.TraceSince(before);
                    Expect.Equal(1, calls.Count(e => (string)e["entry"] == "GetPortVal" && (double)e["port"] == 0xEE5), "reads of 0xEE5");
                    Expect.Equal(0, calls.Count(e => (string)e["entry"] == "SetPortVal"), "writes");
                }
            });
        }

        // ---- Inputs -----------------------------------------------------------------------------

        private static IEnumerable<Case> InputCases()
        {
            var rows = new[]
            {
                new { Set = "gpi1=high gpi2=low gpi3=low gpi4=low ignition=off", Gpi = new[] { true, false, false, false }, Ignition = false },
                new { Set = "gpi1=low gpi2=high gpi3=low gpi4=high ignition=on", Gpi = new[] { false, true, false, true }, Ignition = true },
                new { Set = "gpi1=low gpi2=low gpi3=high gpi4=low ignition=on", Gpi = new[] { false, false, true, false }, Ignition = true },
            };
            foreach (var r in rows)
            {
                var row = r;
                yield return new Case("inputs " + row.Set, () =>
                {
                    sim.Run(("set " + row.Set).Split(' '));
                    using (var board = new Board())
                    {
                        for (int line = 1; line <= 4; line++)
                            Expect.Equal(row.Gpi[line - 1], board.ReadInput(line), "GPI" + line);
                        Expect.Equal(row.Ignition, board.ReadIgnition(), "ignition");
                    }
                });
            }
        }

        // ---- The state in one call ----------------------------------------------------------------

        private static IEnumerable<Case> StateCases()
        {
            var boards = new[]
            {
                new { Name = "fresh board", Set = "ignition=on", Prepare = (Action<Board>)(b => { }) },
                new { Name = "every field changed", Set = "gpi2=high gpi4=high ignition=off", Prepare = (Action<Board>)(b =>
                {
                    b.SetOutput(1, true);
                    b.SetOutput(3, true);
                    b.SetLedMode(LedMode.WwanAndWireless);
                    b.SetWwanPower(true);
                    b.SetPowerOnDelay(true);
                    b.SetPowerOnDelayTime(PowerOnDelayTime.Min30);
                    b.SetPowerOffDelayTime(PowerOffDelayTime.Min5);
                    b.SetWatchdogTimeout(WatchdogTimeout.Sec64);
                    b.SetWatchdog(true);
                }) },
            };
            foreach (var bd in boards)
            {
                var row = bd;
                yield return new Case("state of " + row.Name + " as the board has it", () =>
                {
                    sim.Run(("set " + row.Set).Split(' '));
                    using (var board = new Board())
                    {
                        row.Prepare(board);
                        long before = sim.LastSeq();
                        BoardState s = board.ReadState();
                        Expect.Equal(0, sim.TraceSince(before).Count(e => (double)e["port"] == 0xEE5), "accesses of 0xEE5 without asking");
                        Dictionary<string, object> status = sim.Status();
                        ExpectStateIs(status, s);
                        Expect.Equal(null, s.WatchdogRegister, "watchdog register");
                        Expect.Equal(null, s.WatchdogEnabled, "watchdog enabled");
                        Expect.Equal(null, s.WatchdogTimeout, "watchdog time-out");

                        BoardState w = board.ReadState(watchdog: true);
                        status = sim.Status();
                        ExpectStateIs(status, w);
                        var watchdog = (Dictionary<string, object>)status["watchdog"];
                        Expect.Equal(sim.Raw("wdt"), (int)w.WatchdogRegister.Value, "watchdog register");
                        Expect.Equal((bool)watchdog["enabled"], w.WatchdogEnabled.Value, "watchdog enabled");
                        Expect.Equal((int)(double)watchdog["code"], (int)w.WatchdogTimeout.Value, "watchdog time-out");
                        board.SetWatchdog(false);

                        // A state made by hand from the fields has the registers the board read.
                        var made = new BoardState(w.Gpo, w.Gpi, w.Ignition, w.LedMode, w.WwanPower, w.WlanPower, w.PowerOnDelay,
                                                  w.PowerOnDelayTime, w.PowerOffDelay, w.PowerOffDelayTime, w.WatchdogEnabled,
                                                  w.WatchdogTimeout);
                        Expect.Equal(w.ToString(), made.ToString(), "registers of a state made from the fields");
                        Expect.Equal(s.ToString(), new BoardState(s.Gpo, s.Gpi, s.Ignition, s.LedMode, s.WwanPower, s.WlanPower,
                                                                  s.PowerOnDelay, s.PowerOnDelayTime, s.PowerOffDelay,
                                                                  s.PowerOffDelayTime).ToString(), "without the watchdog");
                    }
                });
            }
            yield return new Case("state structure laid out as the C compiler lays out Board_State", () =>
            {
                Type native = typeof(Board).Assembly.GetType("Kestrun.IO.NativeBoardState", true);
                foreach (string line in Sim.Output(layoutProgram, new string[0]).Split('\n').Where(l => l.Length > 0))
                {
                    string[] parts = line.Split(' ');
                    long expected = long.Parse(parts[1], CultureInfo.InvariantCulture);
                    long actual = parts[0] == "sizeof" ? Marshal.SizeOf(native) : Marshal.OffsetOf(native, parts[0]).ToInt64();
                    Expect.Equal(expected, actual, parts[0]);
                }
            });
        }

        private static void ExpectStateIs(Dictionary<string, object> status, BoardState s)
        {
            var raw = (Dictionary<string, object>)status["raw"];
            Expect.Equal((int)(double)raw["led_status"], (int)s.LedStatusRegister, "0xEE0");
            Expect.Equal((int)(double)raw["gpio"], (int)s.GpioRegister, "0xEE4");
            Expect.Equal((int)(double)raw["wireless"], (int)s.WirelessRegister, "0xE6");
            Expect.Equal((int)(double)raw["power_delay"], (int)s.PowerDelayRegister, "0xE7");
            for (int line = 1; line <= 4; line++)
            {
                Expect.Equal(sim.Word("outputs", "gpo" + line) == "high", s.Output(line), "GPO" + line);
                Expect.Equal(sim.Word("outputs", "gpo" + line) == "high", s.Gpo[line], "Gpo[" + line + "]");
                Expect.Equal(sim.Word("inputs", "gpi" + line) == "high", s.Input(line), "GPI" + line);
                Expect.Equal(sim.Word("inputs", "gpi" + line) == "high", s.Gpi[line], "Gpi[" + line + "]");
#pragma warning disable 618 // the 0-based lists still work
                Expect.Equal(s.Gpo[line], s.Outputs[line - 1], "Outputs[" + (line - 1) + "]");
                Expect.Equal(s.Gpi[line], s.Inputs[line - 1], "Inputs[" + (line - 1) + "]");
#pragma warning restore 618
            }
            Expect.Equal(((Dictionary<string, object>)status["inputs"])["ignition"], s.Ignition ? "on" : "off", "ignition");
            Expect.Equal(status["led_mode"], s.LedMode == LedMode.Wireless ? "LED for Wireless" : "LED for 3.5G and Wireless", "LED mode");
            Expect.Equal(status["wwan_power"], s.WwanPower ? "on" : "off", "WWAN power");
            Expect.Equal(status["wlan_power"], s.WlanPower ? "on" : "off", "WLAN power");
            var on = (Dictionary<string, object>)status["power_on_delay"];
            var off = (Dictionary<string, object>)status["power_off_delay"];
            Expect.Equal((bool)on["enabled"], s.PowerOnDelay, "power-on delay");
            Expect.Equal((int)(double)on["code"], (int)s.PowerOnDelayTime, "power-on delay time");
            Expect.Equal((bool)off["enabled"], s.PowerOffDelay, "power-off delay");
            Expect.Equal((int)(double)off["code"], (int)s.PowerOffDelayTime, "power-off delay time");
        }

        // ---- Time codes: the enumerations' times are the board's -------------------------------

        // ---- What a program builds on: exceptions, a board of its own tests, versions ----------------

        // A program's own logic over the board, as a user would write it against IBoard.
        private static void LightWhenIgnitionOff(IBoard board)
        {
            BoardState s = board.ReadState();
            board.SetOutput(1, !s.Ignition && s.Gpi[2]);
        }

        private sealed class FakeBoard : IBoard
        {
            public BoardState State = new BoardState();
            public readonly List<string> Calls = new List<string>();
            public void SetOutput(int line, bool high) { Calls.Add("SetOutput " + line + " " + high); }
            public bool ReadInput(int line) { return State.Gpi[line]; }
            public bool ReadIgnition() { return State.Ignition; }
            public void SetLedMode(LedMode mode) { }
            public void SetWwanPower(bool on) { }
            public void SetWlanPower(bool on) { }
            public void SetPowerOnDelay(bool enabled) { }
            public void SetPowerOnDelayTime(PowerOnDelayTime time) { }
            public void SetPowerOffDelay(bool enabled) { }
            public void SetPowerOffDelayTime(PowerOffDelayTime time) { }
            public void SetWatchdog(bool enabled) { }
            public void SetWatchdogTimeout(WatchdogTimeout timeout) { }
            public void ClearWatchdogTimer() { }
            public BoardState ReadState(bool watchdog = false) { return State; }
            public Task<bool> WaitForAsync(Input input, bool value, TimeSpan hold = default(TimeSpan), TimeSpan? timeout = null,
                                           TimeSpan? interval = null, CancellationToken cancellationToken = default(CancellationToken))
            {
                return Task.FromResult(true);
            }
            public void Dispose() { }
        }

        private static IEnumerable<Case> ApiCases()
        {
            yield return new Case("a program's logic tested on a board of its own", () =>
            {
                var fake = new FakeBoard { State = new BoardState(inputs: new[] { false, true, false, false }, ignition: false) };
                LightWhenIgnitionOff(fake);
                fake.State = new BoardState(inputs: new[] { false, true, false, false });
                LightWhenIgnitionOff(fake);
                Expect.Equal("SetOutput 1 True|SetOutput 1 False", string.Join("|", fake.Calls), "calls");
            });
            yield return new Case("the same logic on the simulated board", () =>
            {
                sim.Run("set", "gpi2=high", "ignition=off");
                using (IBoard board = new Board())
                    LightWhenIgnitionOff(board);
                Expect.Equal(0x21, sim.Raw("gpio"), "0xEE4");
            });
            yield return new Case("a state made by hand: power-on values, lines by number, refused values", () =>
            {
                var s = new BoardState();
                Expect.Equal("0xEE0=0x04 0xEE4=0x00 0xE6=0x00 0xE7=0x00", s.ToString(), "registers");
                Expect.Equal("1=low 2=low 3=low 4=low", s.Gpo.ToString(), "outputs");
                Expect.Equal(null, s.WatchdogEnabled, "watchdog not read");
                var t = new BoardState(outputs: new[] { true, false, false, true }, watchdogEnabled: true,
                                       watchdogTimeout: WatchdogTimeout.Sec8);
                Expect.Equal(true, t.Gpo[1] && t.Gpo[4] && t.Output(4) && !t.Gpo[2], "GPO1 and GPO4 by number");
                Expect.Equal(0x0B, (int)t.WatchdogRegister.Value, "0xEE5");
                Expect.Throws<ArgumentOutOfRangeException>(() => t.Gpo[0].ToString());
                Expect.Throws<ArgumentOutOfRangeException>(() => t.Gpi[5].ToString());
                Expect.Throws<ArgumentException>(() => new BoardState(outputs: new[] { true }));
                Expect.Throws<ArgumentException>(() => new BoardState(watchdogTimeout: WatchdogTimeout.Sec8));
                Expect.Throws<ArgumentOutOfRangeException>(() => new BoardState(powerOnDelayTime: (PowerOnDelayTime)8));
            });
            yield return new Case("the exception is an IOException with the usual constructors", () =>
            {
                var inner = new InvalidOperationException("inner");
                var all = new[]
                {
                    new KestrunIOException(), new KestrunIOException("m"), new KestrunIOException("m", inner),
                    new KestrunIOException(ErrorCode.PortFailed, "m"), new KestrunIOException(ErrorCode.PortFailed, "m", inner),
                };
                foreach (KestrunIOException e in all)
                    Expect.Equal(true, e is System.IO.IOException, e.Message);
                Expect.Equal(inner, all[4].InnerException, "inner exception");
                Expect.Equal(ErrorCode.Ok, all[1].ErrorCode, "code of a plain message");
                var formatter = new System.Runtime.Serialization.Formatters.Binary.BinaryFormatter();
                using (var stream = new System.IO.MemoryStream())
                {
                    formatter.Serialize(stream, all[3]);
                    stream.Position = 0;
                    var back = (KestrunIOException)formatter.Deserialize(stream);
                    Expect.Equal(ErrorCode.PortFailed, back.ErrorCode, "code after serialisation");
                    Expect.Equal("m", back.Message, "message after serialisation");
                }
                sim.Run("fail", "init");
                try
                {
                    new Board().Dispose();
                    throw new Exception("no exception");
                }
                catch (System.IO.IOException e)
                {
                    Expect.Equal(ErrorCode.DriverRefused, ((KestrunIOException)e).ErrorCode, "caught as an IOException");
                }
            });
            yield return new Case("the library's version is the binding's", () =>
            {
                var attribute = (System.Reflection.AssemblyInformationalVersionAttribute)Attribute.GetCustomAttribute(
                    typeof(Board).Assembly, typeof(System.Reflection.AssemblyInformationalVersionAttribute));
                Expect.Equal(attribute.InformationalVersion, Board.LibraryVersion, "Library_Version");
            });
        }

        // ---- Failures: the library's reason, as KestrunIOException ----------------------------

        private static IEnumerable<Case> FailureCases()
        {
            yield return new Case("driver refusing to start fails the constructor", () =>
            {
                sim.Run("fail", "init");
                KestrunIOException e = Expect.Throws<KestrunIOException>(() => new Board().Dispose());
                Expect.Equal(ErrorCode.DriverRefused, e.ErrorCode, "code");
                Expect.Contains("refused to start", e.Message);
                sim.Run("heal");
                using (var board = new Board())
                    board.SetOutput(1, true);
                Expect.Equal(0x01, sim.Raw("gpio"), "0xEE4 once healed");
            });

            var rows = new[]
            {
                new { Fault = "read --port 0xEE4", Call = "ReadInput(1)", Action = (Action<Board>)(b => b.ReadInput(1)), Text = "failed to read port 0xEE4" },
                new { Fault = "read --port 0xEE4", Call = "SetOutput(2, true)", Action = (Action<Board>)(b => b.SetOutput(2, true)), Text = "port 0xEE4" },
                new { Fault = "read --port 0xEE4", Call = "ReadState()", Action = (Action<Board>)(b => b.ReadState()), Text = "failed to read port 0xEE4" },
                new { Fault = "read --port 0xEE0", Call = "ReadIgnition()", Action = (Action<Board>)(b => b.ReadIgnition()), Text = "failed to read port 0xEE0" },
                new { Fault = "write --port 0xEE0", Call = "SetLedMode", Action = (Action<Board>)(b => b.SetLedMode(LedMode.WwanAndWireless)), Text = "port 0xEE0" },
                new { Fault = "read --port 0xEE5", Call = "ClearWatchdogTimer()", Action = (Action<Board>)(b => b.ClearWatchdogTimer()), Text = "port 0xEE5" },
                new { Fault = "read --port 0xEE5", Call = "ReadState(watchdog: true)", Action = (Action<Board>)(b => b.ReadState(true)), Text = "port 0xEE5" },
                new { Fault = "write --port 0x72", Call = "SetWlanPower", Action = (Action<Board>)(b => b.SetWlanPower(true)), Text = "failed to select configuration register 0xE6" },
            };
            foreach (var r in rows)
            {
                var row = r;
                yield return new Case("fail " + row.Fault + ": " + row.Call + " throws the library's reason", () =>
                {
                    using (var board = new Board())
                    {
                        sim.Run(("fail " + row.Fault).Split(' '));
                        KestrunIOException e = Expect.Throws<KestrunIOException>(() => row.Action(board));
                        Expect.Equal(ErrorCode.PortFailed, e.ErrorCode, "code");
                        Expect.Contains(row.Text, e.Message);
                        sim.Run("heal");
                        row.Action(board); // the same board goes on once the fault is gone
                    }
                });
            }
            yield return new Case("fail read --port 0xEE5: the state without the watchdog still reads", () =>
            {
                sim.Run("fail", "read", "--port", "0xEE5");
                using (var board = new Board())
                    Expect.Equal(null, board.ReadState().WatchdogRegister, "watchdog register");
            });
        }

        // ---- Arguments: refused before the board is touched --------------------------------------

        private static IEnumerable<Case> ArgumentCases()
        {
            var rows = new[]
            {
                new { Call = "SetOutput(0, true)", Param = "line", Action = (Action<Board>)(b => b.SetOutput(0, true)) },
                new { Call = "SetOutput(5, true)", Param = "line", Action = (Action<Board>)(b => b.SetOutput(5, true)) },
                new { Call = "ReadInput(0)", Param = "line", Action = (Action<Board>)(b => b.ReadInput(0)) },
                new { Call = "ReadInput(5)", Param = "line", Action = (Action<Board>)(b => b.ReadInput(5)) },
                new { Call = "SetLedMode(2)", Param = "mode", Action = (Action<Board>)(b => b.SetLedMode((LedMode)2)) },
                new { Call = "SetPowerOnDelayTime(8)", Param = "time", Action = (Action<Board>)(b => b.SetPowerOnDelayTime((PowerOnDelayTime)8)) },
                new { Call = "SetPowerOnDelayTime(-1)", Param = "time", Action = (Action<Board>)(b => b.SetPowerOnDelayTime((PowerOnDelayTime)(-1))) },
                new { Call = "SetPowerOffDelayTime(8)", Param = "time", Action = (Action<Board>)(b => b.SetPowerOffDelayTime((PowerOffDelayTime)8)) },
                new { Call = "SetWatchdogTimeout(-1)", Param = "timeout", Action = (Action<Board>)(b => b.SetWatchdogTimeout((WatchdogTimeout)(-1))) },
                new { Call = "SetWatchdogTimeout(8)", Param = "timeout", Action = (Action<Board>)(b => b.SetWatchdogTimeout((WatchdogTimeout)8)) },
                new { Call = "WaitForAsync(input 0)", Param = "input", Action = (Action<Board>)(b => b.WaitForAsync((Input)0, true)) },
                new { Call = "WaitForAsync(input 6)", Param = "input", Action = (Action<Board>)(b => b.WaitForAsync((Input)6, true)) },
                new { Call = "WaitForAsync(negative hold)", Param = "hold", Action = (Action<Board>)(b => b.WaitForAsync(Input.Gpi1, true, TimeSpan.FromMilliseconds(-1))) },
                new { Call = "WaitForAsync(negative timeout)", Param = "timeout", Action = (Action<Board>)(b => b.WaitForAsync(Input.Gpi1, true, timeout: TimeSpan.FromSeconds(-1))) },
                new { Call = "WaitForAsync(zero interval)", Param = "interval", Action = (Action<Board>)(b => b.WaitForAsync(Input.Gpi1, true, interval: TimeSpan.Zero)) },
            };
            foreach (var r in rows)
            {
                var row = r;
                yield return new Case(row.Call + " refused before any port access", () =>
                {
                    using (var board = new Board())
                    {
                        long before = sim.LastSeq();
                        ArgumentOutOfRangeException e = Expect.Throws<ArgumentOutOfRangeException>(() => row.Action(board));
                        Expect.Equal(row.Param, e.ParamName, "parameter");
                        Expect.Equal(0, sim.TraceSince(before).Count, "driver calls");
                    }
                });
            }
        }

        private static IEnumerable<Case> DisposeCases()
        {
            yield return new Case("dispose releases the library once; a disposed board refuses", () =>
            {
                var board = new Board();
                long before = sim.LastSeq();
                board.Dispose();
                board.Dispose();
                List<Dictionary<string, object>> calls = sim.TraceSince(before);
                Expect.Equal(1, calls.Count(e => (string)e["entry"] == "ShutdownWinIo"), "driver shut downs");
                before = sim.LastSeq();
                Expect.Throws<ObjectDisposedException>(() => board.SetOutput(1, true));
                Expect.Throws<ObjectDisposedException>(() => board.ReadState());
                Expect.Equal(0, sim.TraceSince(before).Count, "driver calls after dispose");
            });
        }

        // ---- Waiting for an input --------------------------------------------------------------

        private static readonly TimeSpan TestLimit = TimeSpan.FromSeconds(60);

        private static IEnumerable<Case> WaitCases()
        {
            var rows = new[]
            {
                new { Set = "gpi1=high", Input = Input.Gpi1, Value = true },
                new { Set = "gpi4=low", Input = Input.Gpi4, Value = false },
                new { Set = "ignition=off", Input = Input.Ignition, Value = false },
                new { Set = "ignition=on", Input = Input.Ignition, Value = true },
            };
            foreach (var r in rows)
            {
                var row = r;
                yield return new Case("wait for " + row.Set + " when it is so", () =>
                {
                    sim.Run("set", row.Set);
                    using (var board = new Board())
                        Expect.Equal(true, Finish(board.WaitForAsync(row.Input, row.Value, timeout: TimeSpan.FromSeconds(30))), "held");
                });
            }

            yield return new Case("wait times out no earlier than asked", () =>
            {
                using (var board = new Board())
                {
                    Stopwatch clock = Stopwatch.StartNew();
                    bool held = Finish(board.WaitForAsync(Input.Gpi2, true, timeout: TimeSpan.FromMilliseconds(300),
                                                          interval: TimeSpan.FromMilliseconds(20)));
                    Expect.Equal(false, held, "held");
                    Expect.True(clock.Elapsed >= TimeSpan.FromMilliseconds(300), "returned after " + clock.Elapsed);
                }
            });

            // The waiter is seen (on the board's trace) reading each value before the next change,
            // so that no change can fall between two of its polls.
            yield return new Case("one reading of the other value starts the hold again", () =>
            {
                TimeSpan hold = TimeSpan.FromSeconds(2);
                using (var board = new Board())
                {
                    long seq = sim.LastSeq();
                    Task<bool> wait = board.WaitForAsync(Input.Gpi1, true, hold, TimeSpan.FromSeconds(50), TimeSpan.FromMilliseconds(20));
                    seq = sim.AwaitGpioRead(seq, 0x10, 0x00);
                    sim.Run("set", "gpi1=high");
                    seq = sim.AwaitGpioRead(seq, 0x10, 0x10);
                    sim.Run("set", "gpi1=low");
                    sim.AwaitGpioRead(seq, 0x10, 0x00);
                    Stopwatch sinceLastHigh = Stopwatch.StartNew();
                    sim.Run("set", "gpi1=high");
                    Expect.Equal(true, Finish(wait), "held");
                    Expect.True(sinceLastHigh.Elapsed >= hold, "ended " + sinceLastHigh.Elapsed + " after the last change");
                }
            });

            yield return new Case("a cancelled wait ends cancelled, not held", () =>
            {
                using (var board = new Board())
                using (var cancel = new CancellationTokenSource())
                {
                    long seq = sim.LastSeq();
                    Task<bool> wait = board.WaitForAsync(Input.Gpi3, true, cancellationToken: cancel.Token);
                    sim.AwaitGpioRead(seq, 0x40, 0x00);
                    cancel.Cancel();
                    Expect.Throws<OperationCanceledException>(() => Finish(wait));
                    Expect.True(wait.IsCanceled, "task cancelled");
                }
            });

            yield return new Case("a failed reading ends the wait with the library's reason", () =>
            {
                using (var board = new Board())
                {
                    long seq = sim.LastSeq();
                    Task<bool> wait = board.WaitForAsync(Input.Gpi1, true, interval: TimeSpan.FromMilliseconds(20));
                    sim.AwaitGpioRead(seq, 0x10, 0x00);
                    sim.Run("fail", "read", "--port", "0xEE4");
                    KestrunIOException e = Expect.Throws<KestrunIOException>(() => Finish(wait));
                    Expect.Equal(ErrorCode.PortFailed, e.ErrorCode, "code");
                }
            });
        }

        // The task's own exception, not the AggregateException Wait wraps it in.
        private static bool Finish(Task<bool> task)
        {
            try
            {
                if (!task.Wait(TestLimit))
                    throw new TimeoutException("the wait did not end within " + TestLimit);
            }
            catch (AggregateException e)
            {
                throw e.InnerException;
            }
            return task.Result;
        }
    }
}
