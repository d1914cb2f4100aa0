"""Studio checks: a face budget with a parameter, a name pattern whose
offenders can be selected, and a required attribute that can be fixed."""

import re

import core
import dictscene

P = core.Parameters


class StudioCheck(core.Check.Base):
    """A check class counts only when a class of its own stands between it
    and core.Check.Base: this one holds what the studio's checks share."""

    category = core.Constants.Check.Category.Mesh


class FaceBudget(StudioCheck):
    class_id = "studio.face_budget"
    long_name = "Face Budget"
    short_name = "Faces"
    description = "A mesh has at most `limit` faces."

    @staticmethod
    def parameters() -> core.Parameters.Block:
        return P.Block(P.IntRange("limit", minimum=1, maximum=1_000_000, value=5000, label="Face limit"))

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        faces = dictscene.objects[path].get("faces", 0)
        if faces > parameters.limit.value:
            self.result.append((path, faces))
            raise core.Error.ValidationError()

    def result_message(self) -> str:
        return ", ".join(f"{path} has {faces} faces" for path, faces in self.result)


class NamePattern(StudioCheck):
    class_id = "studio.name_pattern"
    long_name = "Name Pattern"
    short_name = "Names"
    description = "Object names match the studio's pattern; the offenders can be selected."
    category = core.Constants.Check.Category.Object

    @staticmethod
    def parameters() -> core.Parameters.Block:
        return P.Block(P.RegEx("pattern", text="^[a-z][a-z0-9_]*$", label="Name pattern"))

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        name = path.rpartition("|")[2]
        if not re.match(parameters.pattern.text, name):
            self.result.append(path)
            self.could_be_selected = True  # on self, inside check(): each run starts with False
            raise core.Error.ValidationError()

    def select_result(self) -> None:
        dictscene.selection[:] = list(self.result)

    def result_message(self) -> str:
        return "rename " + ", ".join(self.result)


class RequiredAttribute(StudioCheck):
    class_id = "studio.required_attribute"
    long_name = "Asset Id"
    short_name = "Asset Id"
    description = "Every mesh carries an asset id; the fix gives it one."

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        if "asset_id" not in dictscene.objects[path].get("attributes", {}):
            self.could_be_fixed = True
            raise core.Error.ValidationError()

    def fix_result(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        dictscene.objects[path].setdefault("attributes", {})["asset_id"] = path.rpartition("|")[2]

    def result_message(self) -> str:
        return "no asset id"
