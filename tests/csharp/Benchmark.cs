// What crossing between managed and native code costs through the binding, beside a bare
// P/Invoke of an empty native function in the same run: a trivial C call
// (Sdk.IsLoggedIn) and a callback drained through RunCallbacks (OnLogoutSuccess, queued
// by Logout outside the timed part). Medians of several rounds, after a warm-up.
using System;
using System.Diagnostics;
using System.Linq;
using System.Runtime.InteropServices;
using Lomvex;

static class Benchmark
{
    [DllImport("lomvexbenchempty", CallingConvention = CallingConvention.Cdecl)]
    static extern void lomvex_bench_empty();

    const int Rounds = 7;

    // Nanoseconds per operation: the median over the rounds of `run(count)`.
    static double Median(int count, Func<int, TimeSpan> run)
    {
        run(Math.Max(1, count / 10));  // JIT and caches
        var perOperation = new double[Rounds];
        for (int r = 0; r < Rounds; ++r) perOperation[r] = run(count).TotalMilliseconds * 1e6 / count;
        Array.Sort(perOperation);
        return perOperation[Rounds / 2];
    }

    static TimeSpan Time(Action<int> loop, int count)
    {
        var watch = Stopwatch.StartNew();
        loop(count);
        return watch.Elapsed;
    }

    public static void Run(Sdk sdk)
    {
        const int calls = 2000000, callbacks = 20000;
        double empty = Median(calls, n => Time(k => {
            for (int i = 0; i < k; ++i) lomvex_bench_empty();
        }, n));
        int loggedIn = 0;
        double trivial = Median(calls, n => Time(k => {
            for (int i = 0; i < k; ++i)
                if (sdk.IsLoggedIn) ++loggedIn;
        }, n));
        double callback = Median(callbacks, n => {
            for (int i = 0; i < n; ++i) sdk.Logout();
            var watch = Stopwatch.StartNew();
            int ran = sdk.RunCallbacks();
            var elapsed = watch.Elapsed;
            if (ran != n) throw new InvalidOperationException("RunCallbacks ran " + ran + " of " + n);
            return elapsed;
        });
        Console.WriteLine("bench: empty P/Invoke                       {0,8:F1} ns/call", empty);
        Console.WriteLine("bench: Sdk.IsLoggedIn (trivial C call)      {0,8:F1} ns/call ({1:F1} over empty)", trivial,
                          trivial - empty);
        Console.WriteLine("bench: callback drained by RunCallbacks     {0,8:F1} ns/callback ({1:F1} over empty)", callback,
                          callback - empty);
    }
}
