// What happens to an exception thrown by the game's code inside a callback. It must not
// unwind through native frames, so every callback catches it. When the callback ran inside
// a binding call on the same thread (RunCallbacks, RunUntil, RunPending, RunFor, Advance),
// that call throws it once native code has returned; otherwise (a callback on another
// thread, such as PostJson's reply) it goes to Callbacks.UnhandledException.
using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;

namespace Lomvex
{
    /// <summary>Exceptions thrown by callbacks that ran outside any binding call of their
    /// thread.</summary>
    public static class Callbacks
    {
        /// <summary>Told of such an exception; without a handler it is written to standard
        /// error.</summary>
        public static event Action<Exception> UnhandledException;

        [ThreadStatic] private static List<Exception> caught;
        [ThreadStatic] private static int depth;

        // A binding call that may run callbacks on this thread: Enter before the native call,
        // and Leave (in a finally) after it, returning the mark that Enter gave.
        internal static int Enter()
        {
            ++depth;
            return caught == null ? 0 : caught.Count;
        }

        internal static void Leave(int mark, bool throwCaught)
        {
            --depth;
            if (caught == null || caught.Count <= mark) return;
            var mine = caught.GetRange(mark, caught.Count - mark);
            caught.RemoveRange(mark, caught.Count - mark);
            if (!throwCaught) {
                // Leaving because of an exception of the call itself: keep the callbacks' for
                // the caller's own handler.
                foreach (var e in mine) Unhandled(e);
                return;
            }
            if (mine.Count == 1) ExceptionDispatchInfo.Capture(mine[0]).Throw();
            throw new AggregateException("callbacks threw", mine);
        }

        // `call` made with Enter and Leave around it; for calls that may call back on this
        // thread.
        internal static int Guarded(Func<int> call)
        {
            int mark = Enter();
            int result;
            try {
                result = call();
            } catch {
                Leave(mark, false);
                throw;
            }
            Leave(mark, true);
            return result;
        }

        internal delegate int CountingCall(IntPtr handle, out UIntPtr count);

        // A guarded call that counts what it ran (RunPending, RunCallbacks): checked, and the
        // count returned. `call` is a cached delegate, so a call per frame allocates nothing.
        internal static int GuardedCount(CountingCall call, IntPtr handle)
        {
            UIntPtr count;
            int mark = Enter();
            int result;
            try {
                result = call(handle, out count);
            } catch {
                Leave(mark, false);
                throw;
            }
            Leave(mark, true);
            LomvexException.Check(result);
            return (int)count.ToUInt64();
        }

        // Called by a callback's catch.
        internal static void Report(Exception e)
        {
            if (depth > 0) {
                if (caught == null) caught = new List<Exception>();
                caught.Add(e);
                return;
            }
            Unhandled(e);
        }

        private static void Unhandled(Exception e)
        {
            var handler = UnhandledException;
            if (handler != null) {
                try {
                    handler(e);
                    return;
                } catch (Exception inHandler) {
                    e = new AggregateException(e, inHandler);
                }
            }
            Console.Error.WriteLine("lomvex: a callback threw outside the binding's calls: " + e);
        }
    }
}
