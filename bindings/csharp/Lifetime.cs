// The end of the process, or of the application domain, with devices the game never
// disposed. Native threads (the backend client's, which deliver replies and some delegate
// calls) must not enter a runtime that is shutting down: the runtime would wait for them,
// or they for it. So before it shuts down, every device still alive is destroyed, which
// stops and joins those threads; and from that moment the trampolines return at once.
using System;
using System.Collections.Generic;

namespace Lomvex
{
    internal static class Lifetime
    {
        private static readonly object Gate = new object();
        private static readonly List<IntPtr> Alive = new List<IntPtr>();
        private static bool hooked;
        private static volatile bool ending;

        // The process (or domain) is ending: callbacks from native code return at once.
        internal static bool Ending
        {
            get { return ending; }
        }

        // A device was made: it is destroyed at the end unless disposed first.
        internal static void Add(IntPtr device)
        {
            lock (Gate) {
                if (!hooked) {
                    AppDomain.CurrentDomain.ProcessExit += End;
                    AppDomain.CurrentDomain.DomainUnload += End;
                    hooked = true;
                }
                Alive.Add(device);
            }
        }

        // The device was disposed. False when the end took it already.
        internal static bool Remove(IntPtr device)
        {
            lock (Gate) return Alive.Remove(device);
        }

        // On the thread that ends the process (the main thread once Main returned): the
        // native devices end here, posts they did not answer included. Writes nothing.
        private static void End(object sender, EventArgs e)
        {
            ending = true;
            IntPtr[] devices;
            lock (Gate) {
                devices = Alive.ToArray();
                Alive.Clear();
            }
            foreach (IntPtr device in devices) Native.lomvex_device_destroy(device);
        }
    }
}
