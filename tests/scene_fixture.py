"""An in-memory host for tests: a scene held as plain data, and the operator
that a host plugin would write over it.

The scene (`MemoryScene`) is nothing but dictionaries and lists, so a test
can describe it directly and also bend it into shapes a real host would
never answer (cycles, objects that vanish):

    scene = MemoryScene.from_paths({
        "|root": "group",
        "|root|body": "polyMesh",
        "|root|lights": "locator",
    })
    scene.selection = ["|root|body"]
    operator = MemoryOperator(scene)

`MemoryOperator` subclasses `core.Scene.Operator` the way a plugin does: it
sets `TYPE_MAPPING` to its host type names, runs the base constructor, and
implements every abstract operation over the scene data. It also records
what the core handed to it (exports, dialogs, joints, callbacks) so tests can
check the core's side of the conversation. `RecordingOperator` additionally
logs every call, in order, in `calls`.

Like a host application, the fixture has one open scene at a time
(`MemoryScene.opened`): building an operator opens its scene, and
`MemoryOperator.open(scene)` switches to another one and fires the
scene-opened callbacks. The static `selection_manager` works on the open
scene, as a plugin's would on the host's global state.
"""

import copy
import json

import core


class MemoryScene:
    """The scene open in the in-memory host.

    types     -- full path -> host type name, in host order; an object exists
                 while its path is a key here
    parents   -- full path -> parent path, None for a top-level object
    children  -- full path -> list of child paths, in host order
    selection -- the selected paths, in selection order
    filedata  -- what the core embedded in the scene file (a list)
    file_path -- the scene file's full path
    brackets  -- ("enter",) / ("exit", exception class or None), one per
                 entry and exit of the selection manager
    """

    opened = None  # the scene open in the host application

    def __init__(self, file_path=""):
        self.types = {}
        self.parents = {}
        self.children = {}
        self.selection = []
        self.filedata = []
        self.file_path = file_path
        self.brackets = []

    def add(self, path, host_type, parent=None):
        """Adds an object as the last child of `parent` (None: top level)."""
        if path in self.types:
            raise ValueError("object exists already: %r" % (path,))
        if parent is not None and parent not in self.types:
            raise ValueError("no parent object %r" % (parent,))
        self.types[path] = host_type
        self.parents[path] = parent
        self.children[path] = []
        if parent is not None:
            self.children[parent].append(path)
        return path

    def remove(self, path):
        """Deletes an object with everything below it."""
        parent = self.parents[path]
        if parent is not None:
            self.children[parent].remove(path)
        pending = [path]
        while pending:
            current = pending.pop()
            pending.extend(self.children.pop(current, ()))
            del self.types[current]
            del self.parents[current]
        gone = set(self.types)
        self.selection = [p for p in self.selection if p in gone]

    def roots(self):
        """The top-level objects, in host order."""
        return [path for path, parent in self.parents.items() if parent is None]

    @classmethod
    def from_paths(cls, objects, file_path=""):
        """A scene from {full path: host type}, parents listed before their
        children; the parent is the path up to its last "|"."""
        scene = cls(file_path)
        for path, host_type in objects.items():
            parent = path.rpartition("|")[0]
            scene.add(path, host_type, parent or None)
        return scene

    @classmethod
    def chain(cls, depth, host_type="group", prefix="n"):
        """A single chain `depth` objects deep. To keep memory linear the
        paths are short unique texts ("n0", "n1", ...), not full paths."""
        scene = cls()
        parent = None
        for level in range(depth):
            parent = scene.add("%s%d" % (prefix, level), host_type, parent)
        return scene


class _SelectionKeeper:
    """Keeps the selection of the open scene across the bracketed work."""

    def __enter__(self):
        self.scene = MemoryScene.opened
        self.saved = list(self.scene.selection)
        self.scene.brackets.append(("enter",))

    def __exit__(self, exc_type, exc, traceback):
        self.scene.selection = self.saved
        self.scene.brackets.append(("exit", exc_type))
        return False


class MemoryOperator(core.Scene.Operator):
    """The host operator over a `MemoryScene`.

    Answers the core may be given by setting attributes:
      directory_answer -- what directory_dialog answers (None: cancelled)
      file_answer      -- what file_dialog answers
      export_failures  -- paths whose export raises RuntimeError
    Records of what the core did:
      exports          -- one dict per successful export call
      dialogs          -- ("directory" or "file", arguments...) per dialog
      appended/removed -- the joints given to postscript_scan_append/_remove
      scene_opened/shutdown -- the registered callbacks
    """

    TYPE_MAPPING = {
        "collection": "sceneRoot",
        "group": "transform",
        "joint": "transform",
        "polyMesh": "mesh",
        "locator": "locator",
        "lodGroup": "lodGroup",
    }

    def __init__(self, scene=None):
        super().__init__()
        self.scene = scene if scene is not None else MemoryScene()
        MemoryScene.opened = self.scene
        self.scene_opened = []
        self.shutdown = []
        self.exports = []
        self.export_failures = set()
        self.directory_answer = None
        self.file_answer = None
        self.dialogs = []
        self.appended = []
        self.removed = []

    def open(self, scene):
        """Opens another scene in the host and tells whoever registered."""
        self.scene = scene
        MemoryScene.opened = scene
        for function in list(self.scene_opened):
            function()

    # Queries.
    def object_exists(self, path):
        return path in self.scene.types

    def get_type(self, path):
        return self.map_type(self.scene.types[path])

    def get_parent(self, path):
        return self.scene.parents.get(path)

    def get_children(self, path):
        # Like many hosts: None rather than an empty list.
        children = self.scene.children.get(path)
        return list(children) if children else None

    # Selection.
    def get_selection(self):
        return list(self.scene.selection)

    def get_selection_roots(self):
        roots = {}
        for path in self.scene.selection:
            while self.scene.parents.get(path) is not None:
                path = self.scene.parents[path]
            roots[path] = None
        return list(roots)

    def select(self, *paths):
        self.scene.selection = list(paths)

    @staticmethod
    def selection_manager():
        return _SelectionKeeper()

    # Callbacks.
    def register_scene_opened_callback(self, function):
        self.scene_opened.append(function)

    def register_shutdown_callback(self, function):
        self.shutdown.append(function)

    def delete_callbacks(self):
        del self.scene_opened[:]
        del self.shutdown[:]

    # Files and dialogs.
    def export(self, roots, file_path, type, args, automatic_uv=False, triangulate=False, reset_xforms=False):
        failing = [root for root in roots if root in self.export_failures]
        if failing:
            raise RuntimeError("cannot export %s" % ", ".join(failing))
        record = {
            "roots": list(roots),
            "file_path": file_path,
            "type": type,
            "args": args,
            "automatic_uv": automatic_uv,
            "triangulate": triangulate,
            "reset_xforms": reset_xforms,
        }
        with open(file_path, "w", encoding="utf-8") as stream:
            json.dump(record, stream)
        self.exports.append(record)

    def get_current_file(self):
        return self.scene.file_path

    def directory_dialog(self, starting="~", caption=""):
        self.dialogs.append(("directory", starting, caption))
        return self.directory_answer

    def file_dialog(self, starting="~", caption="", file_filter=""):
        self.dialogs.append(("file", starting, caption, file_filter))
        return self.file_answer

    # Data kept in the scene file: stored as JSON text, as a scene attribute
    # would hold it, so data that is not plain JSON fails here.
    def query_filedata(self):
        return copy.deepcopy(self.scene.filedata)

    def embed_filedata(self, data):
        self.scene.filedata = json.loads(json.dumps(data))

    def erase_filedata(self):
        self.scene.filedata = []

    # Scan reports.
    def postscript_scan_append(self, joint):
        self.appended.append(joint)

    def postscript_scan_remove(self, joint):
        self.removed.append(joint)


class RecordingOperator(MemoryOperator):
    """A `MemoryOperator` that logs every call as (name, arguments...) in
    `calls`, in call order. `name_from_path` is recorded too, as an
    instance method (the core calls it through the operator object)."""

    def __init__(self, scene=None):
        self.calls = []
        super().__init__(scene)

    def name_from_path(self, path):
        self.calls.append(("name_from_path", path))
        return core.Scene.Operator.name_from_path(path)


def _recorded(name):
    def method(self, *args, **kwargs):
        self.calls.append((name,) + args + tuple(sorted(kwargs.items())))
        return getattr(super(RecordingOperator, self), name)(*args, **kwargs)

    method.__name__ = name
    return method


for _name in (
    "object_exists", "get_type", "get_parent", "get_children", "get_selection", "get_selection_roots",
    "select", "register_scene_opened_callback", "register_shutdown_callback", "delete_callbacks", "export",
    "get_current_file", "directory_dialog", "file_dialog", "query_filedata", "embed_filedata",
    "erase_filedata", "postscript_scan_append", "postscript_scan_remove",
):
    setattr(RecordingOperator, _name, _recorded(_name))
del _name
