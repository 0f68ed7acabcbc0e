// The objects native code calls back into, by number: native code holds an id as its
// user_data, never a pointer to a managed object, so the garbage collector may move or
// free anything, and a call that comes after its entry was removed finds nothing.
using System;
using System.Collections.Generic;

namespace Lomvex
{
    internal static class HandleTable
    {
        private struct Entry
        {
            public object Target;
            public object Owner;
        }

        private static readonly object Gate = new object();
        private static readonly Dictionary<long, Entry> Entries = new Dictionary<long, Entry>();
        // Ids are never reused, so a late call cannot reach a newer entry.
        private static long last;

        // Registers `target`; `owner` (may be null) removes it with RemoveOwnedBy.
        internal static IntPtr Add(object target, object owner)
        {
            lock (Gate) {
                long id = ++last;
                Entries.Add(id, new Entry { Target = target, Owner = owner });
                return new IntPtr(id);
            }
        }

        // Registers `target` and makes `call` with its id, which is removed again when the
        // call fails (LomvexException) or throws. Returns the id.
        internal static IntPtr AddFor(object target, object owner, Func<IntPtr, int> call)
        {
            IntPtr id = Add(target, owner);
            int result;
            try {
                result = call(id);
            } catch {
                Remove(id);
                throw;
            }
            if (result != (int)Result.Ok) {
                Remove(id);
                throw LomvexException.FromLastCall(result);
            }
            return id;
        }

        // The target of `id`, or null when it was removed.
        internal static object Get(IntPtr id)
        {
            lock (Gate) {
                Entry entry;
                return Entries.TryGetValue(id.ToInt64(), out entry) ? entry.Target : null;
            }
        }

        // The target of a one-shot registration, removed as it is taken.
        internal static object Take(IntPtr id)
        {
            lock (Gate) {
                Entry entry;
                if (!Entries.TryGetValue(id.ToInt64(), out entry)) return null;
                Entries.Remove(id.ToInt64());
                return entry.Target;
            }
        }

        internal static void Remove(IntPtr id)
        {
            lock (Gate) Entries.Remove(id.ToInt64());
        }

        internal static void RemoveOwnedBy(object owner)
        {
            lock (Gate) {
                var gone = new List<long>();
                foreach (var pair in Entries)
                    if (ReferenceEquals(pair.Value.Owner, owner)) gone.Add(pair.Key);
                foreach (long id in gone) Entries.Remove(id);
            }
        }
    }
}
