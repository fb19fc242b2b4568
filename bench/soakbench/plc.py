"""plcsim serving one line of the demo plant, driven through its command lines."""
import subprocess


class PlcError(RuntimeError):
    pass


class Plc:
    """One plcsim process on a pseudo-terminal link; every command waits for its answer line."""

    def __init__(self, program, link, stations, log_path):
        self.link = link
        self.stations = stations
        self.stderr = open(log_path, "w")
        self.process = subprocess.Popen([program, "--pty", link] + [a for s in stations for a in ("--station", s)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                        text=True, bufsize=1)
        ready = self.process.stdout.readline().strip()
        if ready != "ready":
            self.stop()
            raise PlcError(f"plcsim for {link} did not start (see {log_path})")

    def command(self, text):
        if self.process.poll() is not None:
            raise PlcError(f"plcsim for {self.link} has ended with code {self.process.returncode}")
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise PlcError(f"plcsim {text!r}: {answer!r}")
        return answer

    def set(self, station, area, element, words):
        self.command(f"set {station} {area} {element} {' '.join(words)}")

    def get(self, station, area, element, count):
        return self.command(f"get {station} {area} {element} {count}").split()

    def fault(self, station, kind, on):
        self.command(f"fault {station} {kind} {'on' if on else 'off'}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()  # plcsim ends on SIGTERM and removes its link
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
