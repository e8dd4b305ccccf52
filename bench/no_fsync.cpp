// fsync as a no-op, preloaded into bench_convert's attribution runs only.
extern "C" int fsync(int) { return 0; }
