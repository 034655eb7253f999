"""A tunnel end's counters, reported in a JSON file.

The file is rewritten in a thread of its own: at once after a change when
the end has been quiet, then at most every half second while the counters
keep changing, and once more when the process ends. A busy tunnel end
spends its time on packets, not on rewriting its report; a reader waits
for the count it expects.
"""
import atexit
import json
import os
import threading

INTERVAL = 0.5


class ReportFile:
    def __init__(self, path, values):
        self.path = path
        self.values = values
        self.lock = threading.Lock()
        self.changed = threading.Event()
        if not path:
            return
        self.write()
        threading.Thread(target=self.loop, daemon=True).start()
        atexit.register(self.write)

    def add(self, name, amount=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + amount
        self.changed.set()

    def loop(self):
        while True:
            self.changed.wait()
            self.changed.clear()
            self.write()
            threading.Event().wait(INTERVAL)

    def write(self):
        with self.lock:
            text = json.dumps(self.values)
        temporary = self.path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            out.write(text)
        os.replace(temporary, self.path)
