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
    // The test program's own parts: a case, its checks, and the simulated board it drives.
    internal sealed class Case
    {
        internal Case(string name, Action body)
        {
            Name = name;
            Body = body;
        }

        internal string Name { get; private set; }
        internal Action Body { get; private set; }
    }

    internal static class Expect
    {
        internal static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new Exception(what + ": expected " + Show(expected) + ", got " + Show(actual));
        }

        internal static void True(bool condition, string what)
        {
            if (!condition)
                throw new Exception(what);
        }

        internal static void Contains(string part, string text)
        {
            if (text == null || !text.Contains(part))
                throw new Exception("expected a message with '" + part + "', got '" + text + "'");
        }

        internal static T Throws<T>(Action action) where T : Exception
        {
            try
            {
                action();
            }
            catch (T e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new Exception("expected " + typeof(T).Name + ", got " + e.GetType().Name + ": " + e.Message);
            }
            throw new Exception("expected " + typeof(T).Name + ", nothing was thrown");
        }

        private static string Show(object value)
        {
            if (value == null)
                return "null";
            if (value is int)
                return string.Format(CultureInfo.InvariantCulture, "{0} (0x{0:X2})", value);
            return "'" + value + "'";
        }
    }

    // kestrun-sim on the board of the run (KESTRUN_SIM_STATE, set by kestrun-sim run --fresh).
    internal sealed class Sim
    {
        private readonly string program;

        internal Sim(string program)
        {
            this.program = program;
        }

        internal string Run(params string[] args)
        {
            return Output(program, args);
        }

        internal static string Output(string program, string[] args)
        {
            var start = new ProcessStartInfo(program, string.Join(" ", args))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            using (Process p = Process.Start(start))
            {
                Task<string> error = p.StandardError.ReadToEndAsync();
                string output = p.StandardOutput.ReadToEnd();
                p.WaitForExit();
                if (p.ExitCode != 0)
                    throw new Exception(program + " " + start.Arguments + ": exit status " + p.ExitCode + ": " + error.Result.Trim());
                return output;
            }
        }

        internal Dictionary<string, object> Status()
        {
            return (Dictionary<string, object>)MiniJson.Parse(Run("status", "--json"));
        }

        internal int Raw(string register)
        {
            return (int)(double)((Dictionary<string, object>)Status()["raw"])[register];
        }

        internal string Word(string group, string item)
        {
            return (string)((Dictionary<string, object>)Status()[group])[item];
        }

        internal List<Dictionary<string, object>> Trace()
        {
            return Run("trace", "--json").Split('\n').Where(l => l.Trim().Length > 0)
                .Select(l => (Dictionary<string, object>)MiniJson.Parse(l)).ToList();
        }

        internal long LastSeq()
        {
            List<Dictionary<string, object>> trace = Trace();
            return trace.Count == 0 ? 0 : (long)(double)trace[trace.Count - 1]["seq"];
        }

        internal List<Dictionary<string, object>> TraceSince(long seq)
        {
            return Trace().Where(e => (double)e["seq"] > seq).ToList();
        }

        // Waits until 0xEE4 has been read, after entry `seq`, with (value & mask) == bits, and
        // returns that entry's number.
        internal long AwaitGpioRead(long seq, int mask, int bits)
        {
            Stopwatch clock = Stopwatch.StartNew();
            while (clock.Elapsed < TimeSpan.FromSeconds(30))
            {
                foreach (Dictionary<string, object> e in TraceSince(seq))
                    if ((string)e["entry"] == "GetPortVal" && (double)e["port"] == 0xEE4 && (double)e["result"] == 1
                        && ((int)(double)e["value"] & mask) == bits)
                        return (long)(double)e["seq"];
                Thread.Sleep(10);
            }
            throw new TimeoutException(string.Format("no read of 0xEE4 with bits 0x{0:X2} of 0x{1:X2} after entry {2}", bits, mask, seq));
        }
    }
}
