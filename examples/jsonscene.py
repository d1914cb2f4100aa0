"""A tiny stand-in for a 3D application, for the example host.

A real host plugin talks to its application's own scripting interface (and
so do its check modules). This module plays that application: a scene read
from a JSON description, with objects in a hierarchy, a selection, scene
data kept with the scene, and an exporter that writes small JSON files.

Scene description (see sample/garage.json):

    {"file": "garage.ma", "units": "m",
     "objects": [{"path": "|garage", "type": "group"},
                 {"path": "|garage|car|body", "type": "mesh", "faces": 1200, "material": "paint"}, ...],
     "selection": ["|garage|car"]}

Objects are listed parents first; a path's parent is the path up to its
last "|". Any other key of an object is one of its attributes.
"""

import copy
import json
import os


class Scene:
    """The scene open in the application."""

    opened = None  # the one open scene, as in a real application

    def __init__(self, description, file_path):
        self.file_path = file_path
        self.units = description.get("units", "cm")
        self.objects = {}   # path -> attributes, in scene order
        self.children = {}  # path -> child paths, in scene order
        self.selection = list(description.get("selection", []))
        self.data = []      # what the plugin stored with the scene
        for entry in description["objects"]:
            path = entry["path"]
            self.objects[path] = {key: value for key, value in entry.items() if key != "path"}
            self.children[path] = []
            parent = self.parent(path)
            if parent:
                self.children[parent].append(path)

    @classmethod
    def open(cls, description_path, file_path):
        """Opens the scene described in a JSON file, as saved at `file_path`."""
        with open(description_path, encoding="utf-8") as stream:
            Scene.opened = cls(json.load(stream), file_path)
        return Scene.opened

    @staticmethod
    def parent(path):
        return path.rpartition("|")[0] or None

    def exists(self, path):
        return path in self.objects

    def export(self, roots, file_path, options):
        """Writes the objects below `roots` to a small JSON file."""
        objects = [path for path in self.objects if any(path == r or path.startswith(r + "|") for r in roots)]
        content = {"format": options.pop("format"), "options": options,
                   "objects": {path: self.objects[path] for path in objects}}
        with open(file_path, "w", encoding="utf-8") as stream:
            json.dump(content, stream, indent=2)

    def stored(self):
        return copy.deepcopy(self.data)

    def store(self, data):
        self.data = json.loads(json.dumps(data))  # only plain JSON survives a save


def current():
    """The open scene: what check modules ask the application for."""
    return Scene.opened


def folder_of(path):
    return os.path.dirname(os.path.abspath(path))
