/* An empty native function: what a bare P/Invoke costs, for the C# benchmark. */
void lomvex_bench_empty(void);
void lomvex_bench_empty(void) {}
