// Strings across the boundary: UTF-8 both ways, never the platform's ANSI code page.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Lomvex
{
    internal static class Utf8
    {
        // Strict going out: a string with a lone surrogate has no UTF-8 form and is refused
        // (ArgumentException) instead of being sent with a replacement character.
        private static readonly UTF8Encoding Strict = new UTF8Encoding(false, true);
        // Lenient coming in: bytes that are not UTF-8 become U+FFFD.
        private static readonly UTF8Encoding Lenient = new UTF8Encoding(false, false);

        // `text` as NUL-terminated UTF-8 (null stays null: the C side gets NULL). A string
        // holding a NUL would be cut there by C, so it is refused.
        internal static byte[] Encode(string text, string what)
        {
            if (text == null) return null;
            if (text.IndexOf('\0') >= 0) throw new ArgumentException(what + " holds a NUL character", what);
            byte[] bytes;
            try {
                bytes = new byte[Strict.GetByteCount(text) + 1];
            } catch (EncoderFallbackException e) {
                throw new ArgumentException(what + " is not valid UTF-16 (a lone surrogate)", what, e);
            }
            Strict.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        // The NUL-terminated UTF-8 text at `text` (null for NULL).
        internal static string Decode(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            if (length == 0) return string.Empty;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Lenient.GetString(bytes);
        }

        // A string the SDK returned to the caller: read, then freed with lomvex_free.
        internal static string Take(IntPtr text)
        {
            try {
                return Decode(text);
            } finally {
                if (text != IntPtr.Zero) Native.lomvex_free(text);
            }
        }
    }
}
