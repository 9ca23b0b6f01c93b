using System;
using System.Collections.Generic;

namespace Kestrun.IO
{
    /// <summary>A two-state kind of value: its words for 0 and 1, and the other words it takes.</summary>
    internal sealed class Kind
    {
        internal readonly string[] States;
        internal readonly Dictionary<string, int> Also;

        internal Kind(string[] states, Dictionary<string, int> also)
        {
            States = states;
            Also = also;
        }
    }

    /// <summary>A time table by code 0..7: seconds, the word kestrun-io writes, the control panel's label.</summary>
    internal sealed class TimeTable
    {
        internal readonly int[] Seconds;
        internal readonly string[] Words;
        internal readonly string[] Labels;

        internal TimeTable(int[] seconds, string[] words, string[] labels)
        {
            Seconds = seconds;
            Words = words;
            Labels = labels;
        }
    }

    /// <summary>One of the board's items as the tools name it (kestrun-io's word), from the board's vocabulary.</summary>
    internal sealed class Item
    {
        internal readonly string Word, Name, Group;
        internal readonly Kind Kind;           // a two-state item's words; null for a time
        internal readonly TimeTable Times;     // a time item's table; null otherwise
        internal readonly string SetCall, ReadCall;
        internal readonly string StateField;   // NativeBoardState's field
        internal readonly string Time;         // a delay's time item
        internal readonly string Permission;   // the kestrun-mqtt setting that allows setting it remotely

        internal Item(string word, string name, string group, Kind kind, TimeTable times, string setCall, string readCall,
                      string stateField, string time, string permission)
        {
            Word = word;
            Name = name;
            Group = group;
            Kind = kind;
            Times = times;
            SetCall = setCall;
            ReadCall = readCall;
            StateField = stateField;
            Time = time;
            Permission = permission;
        }
    }

    internal static partial class Items
    {
        /// <summary>The item of a word, in any case; null for none.</summary>
        internal static Item Find(string word)
        {
            string lower = Values.Lower(word);
            foreach (Item item in All)
                if (item.Word == lower)
                    return item;
            return null;
        }
    }

    /// <summary>Values read as kestrun-io reads them.</summary>
    internal static class Values
    {
        /// <summary>
        /// The int an item's setting call takes (0 or 1, or a time code) for <paramref name="text"/>:
        /// one of a two-state item's words in any case, or for a time any duration of one of its
        /// table's lengths ("60s", "1min", "1 min"; a bare number counts seconds). null when
        /// kestrun-io refuses the text.
        /// </summary>
        internal static int? Parse(Item item, string text)
        {
            if (item.Times == null)
            {
                string lower = Lower(text);
                if (lower == item.Kind.States[1])
                    return 1;
                if (lower == item.Kind.States[0])
                    return 0;
                int value;
                return item.Kind.Also.TryGetValue(lower, out value) ? value : (int?)null;
            }
            long? ms = ParseDuration(text);
            if (ms.HasValue)
                for (int code = 0; code < item.Times.Seconds.Length; code++)
                    if (item.Times.Seconds[code] * 1000L == ms.Value)
                        return code;
            return null;
        }

        /// <summary>Lower case as kestrun-io folds it: ASCII letters only.</summary>
        internal static string Lower(string text)
        {
            var chars = text.ToCharArray();
            for (int i = 0; i < chars.Length; i++)
                if (chars[i] >= 'A' && chars[i] <= 'Z')
                    chars[i] = (char)(chars[i] + ('a' - 'A'));
            return new string(chars);
        }

        private const long UsMs = 1000, UsS = 1000 * UsMs, UsMin = 60 * UsS, UsH = 60 * UsMin, UsDay = 24 * UsH;

        /// <summary>Longer durations are refused, as kestrun-io refuses them.</summary>
        internal const long MaxDurationMs = 365L * 24 * 3600 * 1000;

        // systemd.time(7)'s units, in microseconds; a month and a year are systemd's averages.
        private static readonly Dictionary<string, long> Units = new Dictionary<string, long>
        {
            { "us", 1 }, { "usec", 1 }, { "\u00b5s", 1 },
            { "ms", UsMs }, { "msec", UsMs },
            { "s", UsS }, { "sec", UsS }, { "second", UsS }, { "seconds", UsS },
            { "m", UsMin }, { "min", UsMin }, { "minute", UsMin }, { "minutes", UsMin },
            { "h", UsH }, { "hr", UsH }, { "hour", UsH }, { "hours", UsH },
            { "d", UsDay }, { "day", UsDay }, { "days", UsDay },
            { "w", 7 * UsDay }, { "week", 7 * UsDay }, { "weeks", 7 * UsDay },
            { "M", 2629800 * UsS }, { "month", 2629800 * UsS }, { "months", 2629800 * UsS },
            { "y", 31557600 * UsS }, { "year", 31557600 * UsS }, { "years", 31557600 * UsS },
        };

        private static bool IsDigit(char c)
        {
            return c >= '0' && c <= '9';
        }

        private static bool IsBlank(char c)
        {
            return c == ' ' || c == '\t';
        }

        /// <summary>
        /// Milliseconds, from a duration as kestrun-io reads one: numbers with units, fractions and
        /// several parts added up ("500ms", "1.5s", "1min 30s"); a bare number, alone, counts
        /// seconds. null when refused: an unknown unit, a part that is not whole milliseconds, more
        /// than a year.
        /// </summary>
        internal static long? ParseDuration(string text)
        {
            const long limit = MaxDurationMs * UsMs;
            long total = 0;
            int i = 0, n = text.Length, parts = 0;
            bool bare = false;
            while (i < n && IsBlank(text[i]))
                i++;
            if (i == n)
                return null;
            while (i < n)
            {
                int start = i;
                bool tooLong = false;
                long whole = 0;
                for (; i < n && IsDigit(text[i]); i++)
                {
                    tooLong = tooLong || whole > (limit - 9) / 10;
                    if (!tooLong)
                        whole = whole * 10 + (text[i] - '0');
                }
                string fraction = "";
                if (i < n && text[i] == '.')
                {
                    int fractionStart = ++i;
                    while (i < n && IsDigit(text[i]))
                        i++;
                    fraction = text.Substring(fractionStart, i - fractionStart);
                }
                if (i == start || (i == start + 1 && text[start] == '.'))
                    return null;
                while (i < n && IsBlank(text[i]))
                    i++;
                int unitStart = i;
                while (i < n && !IsDigit(text[i]) && !IsBlank(text[i]) && text[i] != '.')
                    i++;
                string unitName = text.Substring(unitStart, i - unitStart);
                long scale;
                if (unitName.Length == 0)
                {
                    bare = true;
                    scale = UsS;
                }
                // Exact first, so that "M" is a month and "m" a minute; then in any case ("10 Sec").
                else if (!Units.TryGetValue(unitName, out scale) && !Units.TryGetValue(Lower(unitName), out scale))
                    return null;
                parts++;
                if (bare && parts > 1)
                    return null;
                if (tooLong || whole > limit / scale)
                    return null;
                long value = whole * scale;
                // Each digit of the fraction a tenth of the last, in whole microseconds; a part
                // below a millisecond is refused, never rounded.
                bool finer = false;
                foreach (char digit in fraction)
                {
                    scale /= 10;
                    value += (digit - '0') * scale;
                    finer = finer || (scale == 0 && digit != '0');
                }
                if (finer || value % UsMs != 0 || value > limit - total)
                    return null;
                total += value;
                while (i < n && IsBlank(text[i]))
                    i++;
            }
            return total / UsMs;
        }
    }
}
