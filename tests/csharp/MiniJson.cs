// Reads JSON replies for the game: objects as dictionaries, arrays as lists, numbers as
// doubles. Throws FormatException on anything else.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

static class MiniJson
{
    public static object Parse(string text)
    {
        int at = 0;
        object value = Value(text, ref at);
        Space(text, ref at);
        if (at != text.Length) throw new FormatException("text after the JSON value at " + at);
        return value;
    }

    // The member `key` of the object `value`, or null.
    public static object Member(object value, string key)
    {
        var members = value as Dictionary<string, object>;
        object member;
        return members != null && members.TryGetValue(key, out member) ? member : null;
    }

    private static void Space(string s, ref int at)
    {
        while (at < s.Length && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }

    private static object Value(string s, ref int at)
    {
        Space(s, ref at);
        if (at >= s.Length) throw new FormatException("the JSON ends early");
        char c = s[at];
        if (c == '{') {
            var members = new Dictionary<string, object>();
            ++at;
            Space(s, ref at);
            if (at < s.Length && s[at] == '}') { ++at; return members; }
            for (;;) {
                Space(s, ref at);
                string key = Text(s, ref at);
                Space(s, ref at);
                Expect(s, ref at, ':');
                members[key] = Value(s, ref at);
                Space(s, ref at);
                if (at < s.Length && s[at] == ',') { ++at; continue; }
                Expect(s, ref at, '}');
                return members;
            }
        }
        if (c == '[') {
            var items = new List<object>();
            ++at;
            Space(s, ref at);
            if (at < s.Length && s[at] == ']') { ++at; return items; }
            for (;;) {
                items.Add(Value(s, ref at));
                Space(s, ref at);
                if (at < s.Length && s[at] == ',') { ++at; continue; }
                Expect(s, ref at, ']');
                return items;
            }
        }
        if (c == '"') return Text(s, ref at);
        if (Word(s, ref at, "true")) return true;
        if (Word(s, ref at, "false")) return false;
        if (Word(s, ref at, "null")) return null;
        int start = at;
        while (at < s.Length && "+-0123456789.eE".IndexOf(s[at]) >= 0) ++at;
        if (start == at) throw new FormatException("unexpected '" + c + "' at " + at);
        return double.Parse(s.Substring(start, at - start), NumberStyles.Float, CultureInfo.InvariantCulture);
    }

    private static bool Word(string s, ref int at, string word)
    {
        if (string.CompareOrdinal(s, at, word, 0, word.Length) != 0) return false;
        at += word.Length;
        return true;
    }

    private static void Expect(string s, ref int at, char c)
    {
        if (at >= s.Length || s[at] != c) throw new FormatException("expected '" + c + "' at " + at);
        ++at;
    }

    private static string Text(string s, ref int at)
    {
        Expect(s, ref at, '"');
        var text = new StringBuilder();
        for (;;) {
            if (at >= s.Length) throw new FormatException("unterminated string");
            char c = s[at++];
            if (c == '"') return text.ToString();
            if (c != '\\') { text.Append(c); continue; }
            if (at >= s.Length) throw new FormatException("unterminated escape");
            char e = s[at++];
            switch (e) {
                case '"': case '\\': case '/': text.Append(e); break;
                case 'b': text.Append('\b'); break;
                case 'f': text.Append('\f'); break;
                case 'n': text.Append('\n'); break;
                case 'r': text.Append('\r'); break;
                case 't': text.Append('\t'); break;
                case 'u':
                    if (at + 4 > s.Length) throw new FormatException("short \\u escape");
                    text.Append((char)int.Parse(s.Substring(at, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture));
                    at += 4;
                    break;
                default: throw new FormatException("bad escape \\" + e);
            }
        }
    }
}
