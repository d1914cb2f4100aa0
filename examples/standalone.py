"""A standalone host of the core, end to end.

    python3 examples/standalone.py [--scene FILE] [--workspace FOLDER]

It plays the host plugin of a 3D application (the application itself is the
tiny `jsonscene` module beside this file): it opens a scene described in a
JSON file, builds the one `core.Api` with its own scene operator and
environment and its own check module, and then does what a user would do
in the plugin's window: scan the selection for hierarchies of the current
project, validate them, print every result with its grade, fix what can be
fixed, export, and shut down. On the way it synchronises the projects with
a shared server and uploads the statistics, here to a stand-in server on
127.0.0.1 that lives as long as the run (`exchange.py` beside this file).
Everything it writes (settings, projects, statistics, the scene's copy and
the exported files) goes to the workspace folder, a new temporary folder
unless one is given.
"""

import argparse
import importlib.util
import json
import logging
import os
import shutil
import sys
import tempfile

import core
import exchange
import jsonscene

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "sample")
Status = core.Constants.Plugin.Status


# ---------------------------------------------------------------------------
# What a host plugin supplies: where its files live, and its scene operator.


class FolderEnvironment(core.Environment):
    """Keeps settings, projects and statistics in one folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(self.get_projects_directory(), exist_ok=True)
        super().__init__()

    @property
    def target(self):
        return core.Constants.Plugin.Target.Standalone

    @property
    def scope(self):
        return "1.0"  # the version of the host application

    def get_settings_directory(self):
        return self.folder

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


class _KeepSelection:
    """Checks, fixes and exports may select objects: the user's selection
    comes back afterwards."""

    def __enter__(self):
        self.saved = list(jsonscene.current().selection)

    def __exit__(self, *error):
        jsonscene.current().selection = self.saved
        return False


class JsonSceneOperator(core.Scene.Operator):
    """The core's only way into the application's scene."""

    TYPE_MAPPING = {"scene": "sceneRoot", "group": "transform", "mesh": "mesh", "locator": "locator"}

    def __init__(self, exports):
        super().__init__()
        self.exports = exports  # what the (non-interactive) folder dialog answers
        self.scene_opened = []

    @property
    def scene(self):
        return jsonscene.current()

    # Queries.
    def object_exists(self, path):
        return self.scene.exists(path)

    def get_type(self, path):
        return self.map_type(self.scene.objects[path]["type"])

    def get_parent(self, path):
        return self.scene.parent(path)

    def get_children(self, path):
        return list(self.scene.children.get(path, []))

    # Selection.
    def get_selection(self):
        return list(self.scene.selection)

    def get_selection_roots(self):
        # The top-level objects whose hierarchies hold the selection, each once.
        roots = []
        for path in self.scene.selection:
            while self.scene.parent(path):
                path = self.scene.parent(path)
            if path not in roots:
                roots.append(path)
        return roots

    def select(self, *paths):
        self.scene.selection = list(paths)

    @staticmethod
    def selection_manager():
        return _KeepSelection()

    # The application's notices.
    def register_scene_opened_callback(self, function):
        self.scene_opened.append(function)

    def register_shutdown_callback(self, function):
        pass  # this host never closes on its own

    def delete_callbacks(self):
        del self.scene_opened[:]

    # Files, dialogs and the scene's own data.
    def export(self, roots, file_path, type, args, automatic_uv=False, triangulate=False, reset_xforms=False):
        options = dict(args, format=type, automatic_uv=automatic_uv, triangulate=triangulate,
                       reset_xforms=reset_xforms)
        self.scene.export(roots, file_path, options)

    def get_current_file(self):
        return self.scene.file_path

    def directory_dialog(self, starting="~", caption=""):
        say(f"  dialog {caption!r} (starting at {starting}): answered {self.exports}")
        return self.exports

    def file_dialog(self, starting="~", caption="", file_filter=""):
        return None

    def query_filedata(self):
        return self.scene.stored()

    def embed_filedata(self, data):
        self.scene.store(data)

    def erase_filedata(self):
        self.scene.store([])

    def postscript_scan_append(self, joint):
        pass  # a host with a tree view would add the joint to it here

    def postscript_scan_remove(self, joint):
        pass


# ---------------------------------------------------------------------------
# What the host's window would show.


def say(text=""):
    print(text, flush=True)


def step(number, title):
    say()
    say(f"{number}. {title}")


def listen(api):
    """Prints every notice the core sends through its callback lists."""
    for name in core._CallBacks.__slots__:
        getattr(api.callbacks, name).register(lambda *args, name=name: say(
            f"  [callback] {name}" + (f": {', '.join(map(str, args))}" if args else "")))


def show_buffer(api):
    # A ghost joint stands for the container of a hierarchy (here the
    # garage), not for a part of it: the listing starts at its children.
    for bucket in api.scene.buffer.get():
        say(f"  hierarchy {bucket.name!r}:")
        top = bucket.joint.children if bucket.joint.is_ghost() else [bucket.joint]
        pending = [(joint, 2) for joint in reversed(top)]
        while pending:
            joint, depth = pending.pop()
            say(f"  {'  ' * depth}{joint.path}  [{joint.type}]")
            pending.extend((child, depth + 1) for child in reversed(joint.children))


def show_results(api):
    for task in api.validator.queue:
        say(f"  {task.name}  -> {task.status}")
        for result in task.results:
            message = result.result_message() if result.status != "pass" else ""
            say(f"      {result.status:5s}  {result.name}" + (f": {message}" if message else ""))


def load_checks():
    """The host's own check module (a package); its folder joins the check
    directories as the locked directory "Default"."""
    init = os.path.join(SAMPLE, "checks", "__init__.py")
    spec = importlib.util.spec_from_file_location("example_checks", init)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def fbx_options():
    """The export formats this host offers, as option sets."""
    P = core.Parameters
    return [P.Options("fbx", label="FBX", contents=(
        P.Switch("embed_textures", enabled=False, label="Embed textures"),
        P.IntRange("scale", minimum=1, maximum=1000, value=1, label="Scale"),
    ))]


def server_projects():
    """What the stand-in server holds before the run: a project "Yard" that
    another artist saved there (made from the sample project)."""
    with open(os.path.join(SAMPLE, "projects", "garage_5f0c2a91.json"), encoding="utf-8") as f:
        yard = json.load(f)
    yard.update(name="Yard", description="Props of the yard.", filename="yard_0c1d2e3f.json")
    return [yard]


def prepare_workspace(folder, scene):
    """The environment's folder with the sample project, and the scene's copy."""
    environment = os.path.join(folder, "environment")
    os.makedirs(os.path.join(environment, "projects"), exist_ok=True)
    for name in os.listdir(os.path.join(SAMPLE, "projects")):
        shutil.copy(os.path.join(SAMPLE, "projects", name), os.path.join(environment, "projects", name))
    scene_file = os.path.join(folder, os.path.splitext(os.path.basename(scene))[0] + ".ma")
    shutil.copy(scene, scene_file)
    exports = os.path.join(folder, "exports")
    os.makedirs(exports, exist_ok=True)
    return environment, scene_file, exports


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scene", default=os.path.join(SAMPLE, "garage.json"), help="scene description (JSON)")
    parser.add_argument("--workspace", help="folder for everything written (default: a new temporary folder)")
    options = parser.parse_args(argv)
    # The core logs through the interpreter's root logger and configures
    # nothing; a host decides what to show. Each record is handed over from
    # a thread of its own, so "[log]" lines may come a little late.
    logging.basicConfig(level=logging.INFO, format="  [log] %(levelname)s: %(message)s", stream=sys.stdout)
    workspace = options.workspace or tempfile.mkdtemp(prefix="tarvo-example-")
    environment_folder, scene_file, exports = prepare_workspace(workspace, options.scene)

    say(f"core {'.'.join(map(str, core.version))}: standalone example host")
    say(f"workspace: {workspace}")
    scene = jsonscene.Scene.open(options.scene, scene_file)
    say(f"scene: {options.scene} ({len(scene.objects)} objects, {len(scene.selection)} selected)")

    with exchange.StandInServer(server_projects()) as server:
        step(1, "Start-up: the Api builds settings, statistics, checks, the project and the scene parts")
        operator = JsonSceneOperator(exports)
        environment = FolderEnvironment(environment_folder)
        api = core.Api(operator, environment, export_options=fbx_options(), checks=load_checks())
        listen(api)
        current = api.project.get_current()
        say(f"  environment: target {environment.target!r}, files in {environment.folder}")
        say(f"  checks found: {', '.join(c.check.long_name for c in api.validator.checklist.editor)}")
        say(f"  current project: {current.name!r} ({current.filename})")
        say(f"  its hierarchy pattern: {', '.join(s.rule.name for s in api.scene.hierarchy.pattern.get())}")
        say(f"  sync with the stand-in server at {server.address[0]}:{server.address[1]}")
        with exchange.Courier(api, server.address) as courier:
            courier.send("/projects")
        courier.deliver()  # the round trip is over; a plugin's timer delivers at a later tick instead
        say(f"  projects after the sync: {', '.join(h.name for h in api.project.collection.headers)}")

        step(2, f"Scan of the selection {scene.selection} against the project's pattern")
        status = api.scene.scanner.upload_buffer()
        say(f"  scan: {'Success' if status == Status.Success else 'Failure'}")
        show_buffer(api)

        step(3, "Validation in project mode: each part runs the checks its rule enables")
        api.settings.check.mode = core.Constants.Check.Mode.Project
        api.validator.start()
        show_results(api)

        step(4, "Fix everything that can be fixed, then look again")
        api.validator.queue.fix_all()
        show_results(api)

        step(5, "Export of every checked hierarchy, with version numbers")
        api.settings.export.mode = core.Constants.Export.Mode.Choose
        api.export.start()
        for name in sorted(os.listdir(exports)):
            say(f"  wrote {os.path.join(exports, name)} ({os.path.getsize(os.path.join(exports, name))} bytes)")

        step(6, "Shutdown: the statistics go to the server, the operator drops the core's callbacks")
        with exchange.Courier(api, server.address) as courier:
            courier.send("/statistics")
        courier.deliver()
        sent = server.uploads[-1]["contents"]
        say(f"  uploaded {len(sent['checks'])} check records, {len(sent['validate'])} validation, "
            f"{len(sent['exported'])} export (erase_sent is off: the store keeps them)")
        api.shutdown()
        say(f"  statistics kept in {environment.get_statistics_file()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
