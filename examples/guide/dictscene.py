"""The application of the check authors' guide: a scene held in a dict.

Paths are "|"-separated full paths; each object is a dict with its "type"
and whatever the application keeps on it ("faces", "attributes")."""

objects: dict[str, dict] = {}
selection: list[str] = []


def load(scene: dict[str, dict], selected: list[str]) -> None:
    objects.clear()
    objects.update(scene)
    selection[:] = selected


def parent(path: str) -> str:
    return path.rpartition("|")[0]
