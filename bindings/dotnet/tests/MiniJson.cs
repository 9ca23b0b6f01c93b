using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Kestrun.IO.Tests
{
    // Enough JSON for kestrun-sim's output: objects become dictionaries, arrays lists, numbers
    // doubles. Mono's minimal install has no JSON reader, and no package may come from a feed.
    internal sealed class MiniJson
    {
        private readonly string text;
        private int at;

        private MiniJson(string text)
        {
            this.text = text;
        }

        internal static object Parse(string text)
        {
            var parser = new MiniJson(text);
            object value = parser.Value();
            parser.Space();
            if (parser.at != text.Length)
                throw new FormatException("JSON: text after the value at " + parser.at);
            return value;
        }

        private void Space()
        {
            while (at < text.Length && char.IsWhiteSpace(text[at]))
                at++;
        }

        private object Value()
        {
            Space();
            if (at >= text.Length)
                throw new FormatException("JSON: unexpected end");
            char c = text[at];
            if (c == '{')
                return Object();
            if (c == '[')
                return Array();
            if (c == '"')
                return String();
            if (Word("true"))
                return true;
            if (Word("false"))
                return false;
            if (Word("null"))
                return null;
            int start = at;
            while (at < text.Length && "+-.eE0123456789".IndexOf(text[at]) >= 0)
                at++;
            if (start == at)
                throw new FormatException("JSON: unexpected '" + c + "' at " + at);
            return double.Parse(text.Substring(start, at - start), CultureInfo.InvariantCulture);
        }

        private bool Word(string word)
        {
            if (string.CompareOrdinal(text, at, word, 0, word.Length) != 0)
                return false;
            at += word.Length;
            return true;
        }

        private void Expect(char c)
        {
            Space();
            if (at >= text.Length || text[at] != c)
                throw new FormatException("JSON: expected '" + c + "' at " + at);
            at++;
        }

        private Dictionary<string, object> Object()
        {
            var result = new Dictionary<string, object>();
            Expect('{');
            Space();
            if (text[at] == '}')
            {
                at++;
                return result;
            }
            for (;;)
            {
                Space();
                string key = String();
                Expect(':');
                result[key] = Value();
                Space();
                if (text[at++] == '}')
                    return result;
                if (text[at - 1] != ',')
                    throw new FormatException("JSON: expected ',' or '}' at " + (at - 1));
            }
        }

        private List<object> Array()
        {
            var result = new List<object>();
            Expect('[');
            Space();
            if (text[at] == ']')
            {
                at++;
                return result;
            }
            for (;;)
            {
                result.Add(Value());
                Space();
                if (text[at++] == ']')
                    return result;
                if (text[at - 1] != ',')
                    throw new FormatException("JSON: expected ',' or ']' at " + (at - 1));
            }
        }

        private string String()
        {
            Expect('"');
            var result = new StringBuilder();
            while (text[at] != '"')
            {
                char c = text[at++];
                if (c != '\\')
                {
                    result.Append(c);
                    continue;
                }
                char e = text[at++];
                switch (e)
                {
                    case 'n': result.Append('\n'); break;
                    case 't': result.Append('\t'); break;
                    case 'r': result.Append('\r'); break;
                    case 'b': result.Append('\b'); break;
                    case 'f': result.Append('\f'); break;
                    case 'u':
                        result.Append((char)int.Parse(text.Substring(at, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture));
                        at += 4;
                        break;
                    default: result.Append(e); break;
                }
            }
            at++;
            return result.ToString();
        }
    }
}
