// The binding's one exception type: every result other than Ok, with lomvex_last_error's text.
using System;

namespace Lomvex
{
    /// <summary>The outcome of a call (lomvex_result). A newer library may return a code
    /// that is not named here; it arrives as that number.</summary>
    public enum Result
    {
        Ok = 0,
        NullArgument = 1,
        NoDevice = 2,
        NotInitialised = 3,
        InvalidJson = 4,
        NotFound = 5,
        Timeout = 6,
        Failed = 7,
        /// <summary>The device was destroyed before or during the call (its
        /// <see cref="Device.Dispose"/> ran inside a callback of the call).</summary>
        Destroyed = 8,
        /// <summary><see cref="Sdk.Init"/> was called already and the SDK keeps that call's
        /// delegate; <see cref="Sdk.SetDelegate"/> puts another in its place.</summary>
        AlreadyInitialised = 9,
        /// <summary>The call needs a logged-in player (the SDK still did what it does for the
        /// call before a login).</summary>
        NotLoggedIn = 10,
        /// <summary>Not in the SDK's present state: for example a delivery change after Init.</summary>
        WrongState = 11,
        /// <summary>A main-thread call from another thread; nothing was done.</summary>
        WrongThread = 12,
    }

    /// <summary>A call failed: <see cref="Result"/> is the C interface's result code and
    /// <see cref="Detail"/> what lomvex_last_error said.</summary>
    public sealed class LomvexException : Exception
    {
        /// <summary>The result code.</summary>
        public Result Result { get; private set; }
        /// <summary>The library's own words on the failure ("" when it said nothing).</summary>
        public string Detail { get; private set; }

        private LomvexException(Result result, string message, string detail) : base(message)
        {
            Result = result;
            Detail = detail ?? string.Empty;
        }

        // The exception for a failed call, read on the thread that made it.
        internal static LomvexException FromLastCall(int result)
        {
            string text = Utf8.Decode(Native.lomvex_result_text(result));
            string detail = Utf8.Decode(Native.lomvex_last_error());
            return new LomvexException((Result)result,
                                       string.IsNullOrEmpty(detail) ? text + " (" + result + ")"
                                                                    : text + " (" + result + "): " + detail,
                                       detail);
        }

        // A failure the binding itself found, without a native call.
        internal static LomvexException Refused(Result result, string detail)
        {
            return new LomvexException(result, detail + " (" + (int)result + ")", detail);
        }

        // A call on a handle that was disposed: refused without a native call, with the
        // code the C interface gives a NULL handle.
        internal static LomvexException Disposed(string what)
        {
            return Refused(Result.NullArgument, "the " + what + " has been disposed");
        }

        internal static void Check(int result)
        {
            if (result != (int)Result.Ok) throw FromLastCall(result);
        }
    }
}
