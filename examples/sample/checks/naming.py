"""Checks of names and of the scene as a whole."""

import core
import jsonscene


class SampleCheck(core.Check.Base):
    category = core.Constants.Check.Category.Object


class LowerCaseNames(SampleCheck):
    class_id = "example.lower_case_names"
    long_name = "Lower-Case Names"
    short_name = "Names"
    description = "Object names are lower case, without blanks (renaming is left to the artist)."

    def check(self, path, parameters):
        name = path.rpartition("|")[2]
        if name != name.lower() or " " in name:
            self.result.append(name)
            raise core.Error.ValidationError()

    def result_message(self):
        return "rename " + ", ".join(repr(name) for name in self.result)


class SceneUnits(SampleCheck):
    class_id = "example.scene_units"
    long_name = "Scene Units"
    short_name = "Units"
    category = core.Constants.Check.Category.Scene
    scene_oriented = True  # runs once, on the scene file
    description = "The scene works in centimetres; the fix switches it."

    def check(self, path, parameters):
        if jsonscene.current().units != "cm":
            self.could_be_fixed = True
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        jsonscene.current().units = "cm"

    def result_message(self):
        return "scene units are %r" % jsonscene.current().units
