// What crossing between managed and native code costs through the binding, beside a bare
// P/Invoke of an empty native function in the same run: a trivial C call
// (Sdk.IsLoggedIn) and a callback drained through RunCallbacks (OnLogoutSuccess, queued
// by Logout outside the timed part). Medians of several rounds, after a warm-up, in the
// thread's CPU time (a shared machine's other work does not count).
using System;
using System.Runtime.InteropServices;
using Lomvex;

static class Benchmark
{
    [DllImport("lomvexbenchempty", CallingConvention = CallingConvention.Cdecl)]
    static extern void lomvex_bench_empty();

    [StructLayout(LayoutKind.Sequential)]
    struct TimeSpec
    {
        public IntPtr Seconds;
        public IntPtr Nanoseconds;
    }

    [DllImport("libc", CallingConvention = CallingConvention.Cdecl)]
    static extern int clock_gettime(int clock, out TimeSpec time);
    const int ThreadCpuTime = 3;  // CLOCK_THREAD_CPUTIME_ID

    static double CpuNanoseconds()
    {
        TimeSpec now;
        if (clock_gettime(ThreadCpuTime, out now) != 0) throw new InvalidOperationException("clock_gettime failed");
        return now.Seconds.ToInt64() * 1e9 + now.Nanoseconds.ToInt64();
    }

    const int Rounds = 7;

    // Nanoseconds per operation: the median over the rounds of `run(count)` (which gives the
    // nanoseconds it took).
    static double Median(int count, Func<int, double> run)
    {
        run(Math.Max(1, count / 10));  // JIT and caches
        var perOperation = new double[Rounds];
        for (int r = 0; r < Rounds; ++r) perOperation[r] = run(count) / count;
        Array.Sort(perOperation);
        return perOperation[Rounds / 2];
    }

    static double Time(Action<int> loop, int count)
    {
        double start = CpuNanoseconds();
        loop(count);
        return CpuNanoseconds() - start;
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
            for (int i = 0; i < n; ++i) Game.LogOutAnyway(sdk);
            double start = CpuNanoseconds();
            int ran = sdk.RunCallbacks();
            double elapsed = CpuNanoseconds() - start;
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
