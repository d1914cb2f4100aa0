"""Helpers of the Api tests: a host environment in a folder, the sample
check module's source, the scene-file form of loaded hierarchies, and a
recorder of the Api's callbacks."""

import json
import os

import core
import environment_fixture


class FolderEnvironment(environment_fixture.FolderEnvironment):
    """The tests' folder environment, with its projects folder made, and
    whose user-relative paths ("~") start at a home folder of its own
    (`home`, inside its folder)."""

    def __init__(self, folder, target="maya", scope="2024.1.2"):
        self.home = os.path.join(str(folder), "home")
        os.makedirs(os.path.join(str(folder), "projects"), exist_ok=True)
        os.makedirs(self.home, exist_ok=True)
        super().__init__(folder, target, scope)

    def decode_user(self, path):
        return os.path.normpath(path.replace("~", self.home)).replace("\\", "/")

    def encode_user(self, path):
        return os.path.normpath(path).replace(self.home, "~").replace("\\", "/")

    def write_settings(self, **sections):
        """Writes a settings file (format version 4) with the given sections."""
        with open(self.get_settings_file(), "w", encoding="utf-8") as stream:
            json.dump({"version": 4, **sections}, stream)

    def read_settings(self):
        with open(self.get_settings_file(), encoding="utf-8") as stream:
            return json.load(stream)

    def statistics(self):
        """The statistics file's records by category ({} without a file)."""
        try:
            with open(self.get_statistics_file(), encoding="utf-8") as stream:
                return json.load(stream)
        except FileNotFoundError:
            return {}


SAMPLE_CHECKS = '''
import core

P = core.Parameters


class Sample(core.Check.Base):
    category = "object"


class Named(Sample):
    """Fails for objects whose name holds "bad"; the fix renames them."""
    class_id = "sample.named"
    long_name = "Object Names"
    short_name = "Names"

    def check(self, path, parameters):
        if "bad" in path.rpartition("|")[2]:
            self.result.append(path)
            self.could_be_fixed = True
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        self.FIXED.append(path)

    FIXED = []


class Limits(Sample):
    """Fails when an object's path is longer than its limit."""
    class_id = "sample.limits"
    long_name = "Limits"
    short_name = "Limits"

    @staticmethod
    def parameters():
        return P.Block(P.IntRange("limit", minimum=1, maximum=100, value=100))

    def check(self, path, parameters):
        if len(path) > parameters.limit.value:
            raise core.Error.ValidationError()


class Broken(Sample):
    class_id = "sample.broken"
    long_name = "Broken"
    short_name = "Broken"

    def check(self, path, parameters):
        raise RuntimeError("broken check")


class WholeScene(Sample):
    class_id = "sample.scene"
    long_name = "Whole Scene"
    short_name = "Scene"
    category = "scene"
    scene_oriented = True

    def check(self, path, parameters):
        self.SEEN.append(path)

    SEEN = []
'''


def keep_logged():
    """Puts in place of `core.Logger` one that keeps the text of every
    message, whatever its level, in the list returned (for a subprocess,
    which has no fixture of the log)."""
    kept = []

    class Logger:
        @staticmethod
        def warning(text, *args, **kwargs):
            kept.append(text)

        debug = info = error = exception = warning

    core.Logger = Logger
    return kept


class Events:
    """Records every firing of the Api's callback lists as (event, args)."""

    def __init__(self, api):
        self.fired = []
        for name in core._CallBacks.__slots__:
            getattr(api.callbacks, name).register(self._recorder(name))

    def _recorder(self, name):
        return lambda *args: self.fired.append((name,) + args)

    def names(self):
        return [event[0] for event in self.fired]


def enable_all(checklist):
    for control in checklist:
        control.enabled = True


def joint(path, *children, type="part", stamp="0123456789abcdef", icon=""):
    name = path.replace("|", "/").split("/")[-1]
    return {"stamp": stamp, "type": type, "name": name, "path": path, "children": list(children), "icon": icon,
            "color": "none"}


def ghost(*children):
    return joint("|", *children, type="ghost", stamp="", icon="Ghost")


def bucket(name, root, checked=True):
    return {"joint": root, "name": name, "checked": checked, "opened": True}


# ---------------------------------------------------------------------------
# Projects, in their stored form.


def rule(name, regex="", types=(), checks=(), scene=(), stamp=None, range=(1, 1), icon=""):
    """A stored hierarchy rule; `checks` and `scene` are class ids enabled on it."""
    stamp = stamp or (name.encode("utf-8").hex() + "0" * 16)[:16]
    enabled = {class_id: {"enabled": True} for class_id in (*checks, *scene)}
    return {"stamp": stamp, "name": name, "regex": regex, "types": list(types), "checklist": enabled,
            "range": list(range), "color": "#000000", "icon": icon}


def node(stored_rule, *children):
    return {"stamp": stored_rule["stamp"], "children": list(children)}


def vehicle_rules():
    """A vehicle group whose meshes are its parts: the pattern of the sample scene."""
    vehicle = rule("vehicle", regex="car|truck", types=["transform"], scene=["sample.scene"], icon="Vehicle")
    part = rule("part", regex="", types=["mesh"], checks=["sample.named", "sample.limits"], range=(0, 99),
                icon="Part")
    return [vehicle, part], [node(vehicle, node(part))]


def stored_project(name, filename, rules=(), tree=(), edit_timestamp=1.0, export=None, **values):
    record = {"rules": list(rules), "pattern": list(tree)}
    if export is not None:
        record["export"] = export
    return {"name": name, "description": "", "records": {"1000": record}, "selected_record": 1000,
            "deleted": False, "version": 3, "filename": filename, "target": "maya",
            "edit_timestamp": edit_timestamp, **values}


def put_project(env, name, filename, **values):
    """Writes a project file into the environment's projects folder."""
    path = os.path.join(env.get_projects_directory(), filename)
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(stored_project(name, filename, **values), stream)
    return path


class Answer:
    """A server answer as the host's transport hands it over."""

    def __init__(self, body=b"", status=200, content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
        self.headers = {} if content_type is None else {"Content-type": content_type}

    def getheader(self, name, default=None):
        return self.headers.get(name, default)

    def read(self):
        return self.body
