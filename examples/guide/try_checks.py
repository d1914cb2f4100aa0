"""A check author's test drive of examples/guide/studio_checks/ in a small
host over the dict scene of `dictscene`:

    python3 examples/guide/try_checks.py [--workspace FOLDER]

The check folder is the user's check directory "Studio"; the run enables
the checks, changes a parameter and saves it as a preset, makes the settings
last, validates the selection, fixes and selects, then edits a check on disk
and sees the edit in a new Api."""

import argparse
import contextlib
import os
import shutil
import sys
import tempfile

import core
import dictscene

HERE = os.path.dirname(os.path.abspath(__file__))


class Environment(core.Environment):
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(os.path.join(folder, "projects"), exist_ok=True)
        super().__init__()

    @property
    def target(self):
        return core.Constants.Plugin.Target.Standalone

    @property
    def scope(self):
        return "1.0"

    def get_settings_directory(self):
        return self.folder

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


class Operator(core.Scene.Operator):
    """Enough of a scene operator for validation in selection mode."""

    def object_exists(self, path):
        return path in dictscene.objects

    def get_type(self, path):
        return self.map_type(dictscene.objects[path]["type"])

    def get_parent(self, path):
        return dictscene.parent(path)

    def get_children(self, path):
        return [p for p in dictscene.objects if dictscene.parent(p) == path]

    def get_selection(self):
        return list(dictscene.selection)

    def get_selection_roots(self):
        return sorted({"|" + p.split("|")[1] for p in dictscene.selection})

    def select(self, *paths):
        dictscene.selection[:] = paths

    @staticmethod
    def selection_manager():
        return contextlib.nullcontext()

    def register_scene_opened_callback(self, function):
        pass

    def register_shutdown_callback(self, function):
        pass

    def delete_callbacks(self):
        pass

    def get_current_file(self):
        return "studio.scene"

    def query_filedata(self):
        return []

    def embed_filedata(self, data):
        pass

    def erase_filedata(self):
        pass


def say(text=""):
    print(text, flush=True)


def show(api):
    for task in api.validator.queue:  # a task for each object, in the order validated
        for result in task.results:  # one result for each check run on it
            say(f"  {task.name}: {result.status:5s} {result.name}"
                + (f" - {result.result_message()}" if result.status != "pass" else ""))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workspace", help="folder for everything written (default: a new temporary folder)")
    options = parser.parse_args(argv)
    workspace = options.workspace or tempfile.mkdtemp(prefix="tarvo-checks-")
    checks = os.path.join(workspace, "studio_checks")
    shutil.copytree(os.path.join(HERE, "studio_checks"), checks)
    environment = Environment(os.path.join(workspace, "environment"))
    dictscene.load({
        "|crate": {"type": "transform"},
        "|crate|Lid": {"type": "mesh", "faces": 120},
        "|crate|box": {"type": "mesh", "faces": 9000, "attributes": {"asset_id": "box"}},
    }, ["|crate|Lid", "|crate|box"])

    # [guide: settings]
    api = core.Api(Operator(), environment)
    api.settings.check.directories.register("Studio", checks)  # the user's check directory
    api.settings.write()
    api = core.Api(Operator(), environment)  # its checks are found at start-up
    workspace_list = api.validator.checklist.workspace
    for control in workspace_list.iterator():
        control.enabled = True
        if control.check.class_id == "studio.face_budget":
            for task in control.parameters:
                task.limit.value = 10000  # what the user types into the input
    workspace_list.save()  # the controls into the settings' check configuration
    workspace_list.preset.create("Props")  # a preset of the configuration save() wrote
    props = next(p for p in api.settings.check.presets if p.name == "Props")  # found by name
    workspace_list.preset.apply(props)  # apply takes the preset set, not its name
    api.settings.write()  # only now do the changes outlast the Api
    # [/guide: settings]
    say("presets: " + ", ".join(api.settings.check.presets.names))

    # [guide: validate]
    api.settings.check.mode = core.Constants.Check.Mode.Selection  # the enabled checks, on the selection
    api.validator.start()
    say("validation of the selection:")
    show(api)
    api.validator.queue.fix_all()  # every failed result whose check could fix it
    for task in api.validator.queue:
        for result in task.results:
            if result.status != "pass" and result.could_be_selected:
                result.select_result()  # what the user's "select" button does
    say(f"after the fixes, selected: {dictscene.selection}")
    # [/guide: validate]
    show(api)

    # [guide: reload]
    studio = os.path.join(checks, "studio.py")
    with open(studio, encoding="utf-8") as f:
        source = f.read()
    with open(studio, "w", encoding="utf-8") as f:
        f.write(source.replace('long_name = "Asset Id"', 'long_name = "Asset Id Present"'))
    api = core.Api(Operator(), environment)  # a new Api loads the edited checks
    # [/guide: reload]
    names = [control.check.long_name for control in api.validator.checklist.workspace.iterator()]
    say("after the edit: " + ", ".join(names))
    api.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
