"""What plcsim held: per checked item every value the bench put into its memory or a client was about
to write through the server, and the check of a value a client saw with good quality."""
from soakbench import plant


class Truth:
    def __init__(self):
        self.values = {item.item_id: set() for item in plant.CHECKED}
        self.pending = []  # (arrival time, observation) not yet explained
        self.violations = []
        self.checked = 0

    def add(self, item_id, value):
        self.values[item_id].add(value)

    def held(self, item_id, value, vt):
        item = plant.BY_ID[item_id]
        if vt != item.kind.vt or value is None:
            return False
        if item.kind is plant.BOOL:
            return isinstance(value, bool) and value in self.values[item_id]
        return not isinstance(value, bool) and value in self.values[item_id]

    def observe(self, now, observation):
        """A good value a client saw. A value written by another client may be announced a moment
        after it is seen (the two reports travel on different pipes), so an unexplained value waits
        before it counts as a violation."""
        self.checked += 1
        if not self.held(observation["s"], observation["v"], observation["vt"]):
            self.pending.append((now, observation))

    def settle(self, now, grace):
        """Turns the values still unexplained after grace seconds into violations."""
        waiting = []
        for arrived, observation in self.pending:
            if self.held(observation["s"], observation["v"], observation["vt"]):
                continue
            if now - arrived >= grace:
                self.violations.append(observation)
            else:
                waiting.append((arrived, observation))
        self.pending = waiting
