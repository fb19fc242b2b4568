#!/usr/bin/python3
"""Soak of TessalyRun against the demo plant on plcsim with faults switched on and off.

Clients (processes of their own) create server objects, add groups and items (some with bad IDs),
advise sinks, read from cache and device, write drawn values, remove things and vanish without
releasing (SIGKILL, or a closed bus connection), in a random order. Meanwhile plcsim's memory moves
and its stations go silent, send bad check bytes, noise or slow replies and recover. At the end the
server's object counters must be back at their start values, its RSS must have stopped growing, and
no client may have seen a good value plcsim never held. Exits 0 only when every check passes.

Run through bench/soak, which registers the server with the demo plant and gives it a bus.
"""
import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def options():
    parser = argparse.ArgumentParser(prog="bench/soak", description=__doc__.split("\n\n")[0],
                                     epilog="RSS bound: the least-squares slope of the samples of the last half "
                                            "must stay under --rss-slope, or for a short run under a fitted growth "
                                            "of 2 MiB over the last half, whichever is larger.")
    parser.add_argument("--minutes", type=float, default=60.0, help="length of the run (default 60)")
    parser.add_argument("--clients", type=int, default=6, help="concurrent client processes (default 6)")
    parser.add_argument("--seed", type=int, default=1, help="seed of every random choice (default 1)")
    parser.add_argument("--rss-slope", type=float, default=100.0,
                        help="bound of the RSS slope over the last half in KiB per minute (default 100, "
                             "about 1 MiB per 10 minutes)")
    parser.add_argument("--kill-period", type=float, default=15.0,
                        help="mean seconds between SIGKILLs of a client (default 15)")
    parser.add_argument("--fault-period", type=float, default=10.0,
                        help="mean seconds between faults switched on, each for 2 to 10 s (default 10)")
    parser.add_argument("--move-period", type=float, default=0.3,
                        help="mean seconds between changes of plcsim's memory (default 0.3)")
    parser.add_argument("--bin", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--client", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--check-arguments", action="store_true", help=argparse.SUPPRESS)
    parsed = parser.parse_args()
    if parsed.client is None and (parsed.minutes <= 0 or parsed.clients < 1 or parsed.kill_period <= 0
                                  or parsed.fault_period <= 0 or parsed.move_period <= 0):
        parser.error("--minutes, --clients and the periods must be positive")
    return parsed


def main():
    parsed = options()
    if parsed.check_arguments:
        return 0
    if parsed.client is not None:
        from soakbench import client
        client.main(parsed.client)
        return 0
    if not parsed.bin or not parsed.work:
        sys.exit("bench/soak: run me through bench/soak")
    from soakbench.bench import Bench
    from soakbench.report import summarize
    bench = Bench(parsed, os.path.abspath(__file__))
    # SIGTERM ends the run as Ctrl-C does: the clients, the server and plcsim are stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        bench.start()
        print(f"soak: {parsed.minutes:g} min, {parsed.clients} clients, seed {parsed.seed}, TessalyRun pid "
              f"{bench.server_pid}, work folder {parsed.work}", flush=True)
        bench.run()
        bench.finish()
        passed = summarize(bench)
        if not passed:
            bench.save_stacks()
    finally:
        bench.stop()
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
