"""Cyclic garbage that host code (a check, a hook) leaves behind during a
long run of the core, to see when the collector frees it."""


class Litter:
    """One object that refers to itself; counts the living ones."""

    alive = 0

    def __init__(self):
        Litter.alive += 1
        self.me = self

    def __del__(self):
        Litter.alive -= 1
