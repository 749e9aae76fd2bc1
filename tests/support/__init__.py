"""What the tests and the benchmarks share: the pure-Python reference of ``create``, the
differential runner, real servers on loopback, the mixed load, and the stand-ins the native
module's tests pass it."""
