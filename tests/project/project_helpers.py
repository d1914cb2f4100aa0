"""Helpers of the project tests: rules made from a few fields and a stand-in
for the record history."""

import core

Rule = core._Project.Settings.Rule


def make_rule(name="name", **fields):
    return Rule({"name": name, **fields})


def rule_list(*names):
    return Rule.List([{"name": name} for name in names])


class History:
    """What a record asks of its history: the selected timestamp (`pointer`,
    which takes only a timestamp it holds) and `save_record`."""

    def __init__(self, *timestamps):
        self.records = dict.fromkeys(timestamps)
        self._pointer = timestamps[0] if timestamps else None
        self.saved = []
        self.next_timestamp = 1000

    @property
    def pointer(self):
        return self._pointer

    @pointer.setter
    def pointer(self, timestamp):
        if timestamp in self.records:
            self._pointer = timestamp

    def save_record(self, record):
        record.timestamp = self.next_timestamp
        self.next_timestamp += 1
        self.records[record.timestamp] = record
        self.saved.append(record)
        self._pointer = record.timestamp
