"""The checks at the end of a soak run and the summary table."""
import os

from soakbench.bench import filetime_text

GROWTH_FLOOR_KIB = 2048  # a short run still warms up: its last half is too short for a slope


def slope_kib_per_minute(samples):
    """Least-squares slope of (seconds, KiB) samples, in KiB per minute."""
    n = len(samples)
    if n < 2:
        return 0.0
    mean_t = sum(t for t, _ in samples) / n
    mean_k = sum(k for _, k in samples) / n
    spread = sum((t - mean_t) ** 2 for t, _ in samples)
    if spread == 0:
        return 0.0
    return sum((t - mean_t) * (k - mean_k) for t, k in samples) / spread * 60.0


def rss_check(bench):
    """The RSS figures and whether the slope over the last half of the run is under its bound: the
    stated slope, or for a short run a fitted growth of GROWTH_FLOOR_KIB over the last half."""
    samples = bench.rss
    duration = bench.options.minutes * 60.0
    last_half = [s for s in samples if s[0] >= duration / 2]
    slope = slope_kib_per_minute(last_half)
    half_minutes = duration / 120.0
    bound = max(bench.options.rss_slope, GROWTH_FLOOR_KIB / half_minutes) if half_minutes > 0 else float("inf")
    figures = {
        "start": samples[0][1] if samples else 0,
        "peak": max(k for _, k in samples) if samples else 0,
        "end": samples[-1][1] if samples else 0,
        "slope": slope,
        "bound": bound,
        "samples": len(samples),
    }
    # An instrumented server (a sanitized test run) keeps freed memory in its sanitizer's quarantine,
    # so its RSS grows without a leak; LeakSanitizer looks for leaks there instead.
    if os.environ.get("TESSALY_SANITIZED"):
        figures["bound"] = float("inf")
    return figures, slope <= figures["bound"]


def summarize(bench):
    """Prints the summary and every failed check; True when every check passed."""
    failures = []
    print("\nsoak summary")
    print(f"  {'operation':<22} {'ok':>8} {'refused':>8} {'bus error':>9}")
    kinds = sorted({kind for kind, _ in bench.operations})
    for kind in kinds:
        print(f"  {kind:<22} {bench.operations[(kind, 'ok')]:>8} {bench.operations[(kind, 'refused')]:>8} "
              f"{bench.operations[(kind, 'bus')]:>9}")
    total = sum(bench.operations.values())
    print(f"  {'all':<22} {total:>8}")
    print("  callbacks: " + ", ".join(f"{m} {n}" for m, n in sorted(bench.callbacks.items())))
    print(f"  values: {bench.truth.checked} good values of checked items compared with plcsim, "
          f"{bench.not_good} values not good (faults, refusals)")
    print(f"  plcsim memory changes: {bench.moves}; faults switched on: "
          + ", ".join(f"{f} {n}" for f, n in sorted(bench.faults.items())))
    print("  clients vanished: " + ", ".join(f"{why} {n}" for why, n in sorted(bench.vanished.items()))
          + f", connections closed by clients {bench.operations[('close connection', 'ok')]}")

    figures, rss_ok = rss_check(bench)
    print(f"  RSS of TessalyRun: start {figures['start'] / 1024:.1f} MiB, peak {figures['peak'] / 1024:.1f} MiB, "
          f"end {figures['end'] / 1024:.1f} MiB; slope over the last half {figures['slope']:.1f} KiB/min "
          f"(bound {figures['bound']:.0f} KiB/min, {figures['samples']} samples)")
    if not rss_ok:
        failures.append(f"RSS still grows: {figures['slope']:.1f} KiB/min over the last half, bound {figures['bound']:.0f}")

    print(f"  {'object counter':<24} {'start':>7} {'end':>7}")
    for name in sorted(set(bench.start_counters) | set(bench.end_counters)):
        start, end = bench.start_counters.get(name), bench.end_counters.get(name)
        mark = "" if start == end else "   <- not back"
        print(f"  {name:<24} {start!s:>7} {end!s:>7}{mark}")
        if start != end:
            failures.append(f"object counter {name}: {start} at the start, {end} at the end")

    print("  at the end: " + ", ".join(f"{name} {value}" for name, value in bench.gauges.items()))

    for observation in bench.truth.violations:
        failures.append(f"good value plcsim never held: {observation['s']} = {observation['v']!r} "
                        f"(VARTYPE {observation['vt']}), quality {observation['q']:#x}, time "
                        f"{filetime_text(observation['t'])}, seen by {observation['k']}")
    # A D-Bus error is a call the server did not answer (or an object it dropped under the client):
    # every call, also one it refuses, must get its HRESULT.
    for (kind, error), count in sorted(bench.bus_errors.items()):
        failures.append(f"{kind}: {count} calls ended with the D-Bus error {error}")
    failures += bench.client_failures
    failures += bench.status_failures
    if not os.path.exists(f"/proc/{bench.server_pid}"):
        failures.append(f"TessalyRun (pid {bench.server_pid}) is gone")
    if total == 0 or bench.truth.checked == 0:
        failures.append("the clients did nothing that could be checked")

    if failures:
        print(f"\nsoak: {len(failures)} checks failed")
        for failure in failures:
            print("  FAILED " + failure)
        return False
    print("\nsoak: passed: object counters back, RSS flat, every good value one plcsim held, the server answered")
    return True
