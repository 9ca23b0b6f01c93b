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
    // The board's vocabulary as the binding has it (Vocabulary.cs, made from
    // board/vocabulary.toml): the time tables, the values read as kestrun-io reads them, and
    // every item through the call the vocabulary names, each against the simulated board.
    internal static partial class Program
    {
        private static IEnumerable<Case> TimeCodeCases()
        {
            yield return new Case("power-on delay times as the board reads them", () =>
            {
                using (var board = new Board())
                    foreach (PowerOnDelayTime t in Enum.GetValues(typeof(PowerOnDelayTime)))
                    {
                        board.SetPowerOnDelayTime(t);
                        var on = (Dictionary<string, object>)sim.Status()["power_on_delay"];
                        Expect.Equal((int)t, (int)(double)on["code"], t + " code");
                        Expect.Equal(Label((string)on["time"]), t.ToTimeSpan(), t.ToString());
                    }
            });
            yield return new Case("power-off delay times as the board reads them", () =>
            {
                using (var board = new Board())
                    foreach (PowerOffDelayTime t in Enum.GetValues(typeof(PowerOffDelayTime)))
                    {
                        board.SetPowerOffDelayTime(t);
                        var off = (Dictionary<string, object>)sim.Status()["power_off_delay"];
                        Expect.Equal((int)t, (int)(double)off["code"], t + " code");
                        Expect.Equal(Label((string)off["time"]), t.ToTimeSpan(), t.ToString());
                    }
            });
            yield return new Case("watchdog time-outs as the board reads them", () =>
            {
                using (var board = new Board())
                    foreach (WatchdogTimeout t in Enum.GetValues(typeof(WatchdogTimeout)))
                    {
                        board.SetWatchdogTimeout(t);
                        var watchdog = (Dictionary<string, object>)sim.Status()["watchdog"];
                        Expect.Equal((int)t, (int)(double)watchdog["code"], t + " code");
                        Expect.Equal(TimeSpan.FromSeconds((double)watchdog["timeout_seconds"]), t.ToTimeSpan(), t.ToString());
                    }
            });
        }

        // ---- Values as kestrun-io reads them: the table every language's tests read ------------

        private static IEnumerable<Case> ValueCases()
        {
            var table = (Dictionary<string, object>)MiniJson.Parse(System.IO.File.ReadAllText(valueCases));
            var rows = ((List<object>)table["cases"]).Cast<List<object>>().ToList();
            Expect.True(rows.Count > 0, "cases in " + valueCases);
            foreach (var byItem in rows.GroupBy(row => (string)row[0]))
            {
                var item = byItem.ToList();
                yield return new Case("values of " + byItem.Key + " as kestrun-io reads them", () =>
                {
                    Item found = Items.Find(byItem.Key);
                    Expect.True(found != null, "item " + byItem.Key);
                    foreach (var row in item)
                    {
                        int? expected = row[2] == null ? (int?)null : (int)(double)row[2];
                        Expect.Equal(expected, Values.Parse(found, (string)row[1]), byItem.Key + "='" + row[1] + "'");
                    }
                });
            }
        }

        private static IEnumerable<Case> ItemCases()
        {
            // Every item of the binding's table in each of its values, against the simulated
            // board's own words for it: a setting through the call the table names, an input
            // driven on the board. The watchdog is on only while its longest time-out is set.
            foreach (Item each in Items.All)
            {
                Item item = each;
                yield return new Case("item " + item.Word + " through the call the vocabulary names", () =>
                {
                    using (var board = new Board())
                    {
                        board.SetWatchdogTimeout(WatchdogTimeout.Sec128);
                        var words = new List<string>(item.Times != null ? item.Times.Words : item.Kind.States);
                        if (item.Group == "watchdog" && item.Times == null)
                            words.Reverse();
                        foreach (string word in words)
                        {
                            int? value = Values.Parse(item, word);
                            Expect.True(value.HasValue, item.Word + " takes its own word " + word);
                            if (item.SetCall != null)
                                Expect.Equal(1, Items.Set(item.Word, value.Value), item.SetCall + "(" + value + ")");
                            else
                                sim.Run("set", item.Word + "=" + word);
                            Expect.Equal(word, sim.Word("items", item.Word), item.Word + " on the board");
                            if (item.ReadCall != null)
                                Expect.Equal(value.Value, Items.Read(item.Word), item.ReadCall + "()");
                            var state = new NativeBoardState { size = Board.StateSize };
                            Expect.Equal(1, NativeMethods.Board_Read_State(ref state, NativeMethods.BoardStateWatchdog), "Board_Read_State");
                            Expect.Equal(value.Value, Items.Field(ref state, item.Word), item.StateField + " of Board_State");
                        }
                        board.SetWatchdog(false);
                    }
                });
            }
        }

        // "10 sec", "5 min", "18 hour": the control panel's labels, which kestrun-sim prints.
        private static TimeSpan Label(string label)
        {
            string[] parts = label.Split(' ');
            double n = double.Parse(parts[0], CultureInfo.InvariantCulture);
            switch (parts[1])
            {
                case "sec": return TimeSpan.FromSeconds(n);
                case "min": return TimeSpan.FromMinutes(n);
                case "hour": return TimeSpan.FromHours(n);
            }
            throw new FormatException("unknown time label '" + label + "'");
        }
    }
}
