// Helpers that a game's tests and page handlers use.
using System;
using System.Globalization;
using System.Text;

namespace Lomvex
{
    public static class Helpers
    {
        /// <summary>POSTs <paramref name="bodyJson"/> to <paramref name="url"/> with the SDK's
        /// backend client (a device must exist); any thread. <paramref name="done"/> gets the
        /// parsed reply as JSON text (or the client's error object) and the transport error
        /// (or null), on the client's completion queue: another thread than the game's
        /// (<see cref="Device.Async"/> brings work back to the main thread). It is called
        /// exactly once: when the device is disposed first, during <see cref="Device.Dispose"/>,
        /// with the cancellation (an error whose "code" is -999). Throws
        /// <see cref="LomvexException"/> when the post is refused: no device
        /// (<see cref="Result.NoDevice"/>), one being destroyed (<see cref="Result.Destroyed"/>),
        /// or 1024 posts waiting for their replies already (<see cref="Result.Failed"/>).</summary>
        public static void PostJson(string url, string bodyJson, Action<string, string> done)
        {
            if (done == null) throw new ArgumentNullException("done");
            byte[] address = Utf8.Encode(url, "url"), body = Utf8.Encode(bodyJson, "bodyJson");
            HandleTable.AddFor(done, null, id => Native.lomvex_post_json(address, body, Trampolines.PostDonePointer, id));
        }

        /// <summary><paramref name="text"/> with its percent escapes undone, or null when an
        /// escape is invalid.</summary>
        public static string PercentDecode(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            return Utf8.Take(Native.lomvex_percent_decode(Utf8.Encode(text, "text")));
        }

        /// <summary><paramref name="text"/> as a JSON string literal, quotes included.</summary>
        public static string JsonString(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            var json = new StringBuilder(text.Length + 2);
            AppendJsonString(json, text);
            return json.ToString();
        }

        // Quote, backslash and control characters escaped; U+2028 and U+2029 too, so the text
        // is also safe inside a script. Everything else as it is.
        internal static void AppendJsonString(StringBuilder json, string text)
        {
            json.Append('"');
            foreach (char c in text) {
                switch (c) {
                    case '"': json.Append("\\\""); break;
                    case '\\': json.Append("\\\\"); break;
                    case '\n': json.Append("\\n"); break;
                    case '\r': json.Append("\\r"); break;
                    case '\t': json.Append("\\t"); break;
                    default:
                        if (c < 0x20 || c == '\u2028' || c == '\u2029')
                            json.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                        else
                            json.Append(c);
                        break;
                }
            }
            json.Append('"');
        }
    }
}
