"""Checks of meshes. They reach the scene through the application's own
interface (here the example's `jsonscene`), as checks in a real host would."""

import core
import jsonscene

P = core.Parameters


class MeshCheck(core.Check.Base):
    """What the mesh checks share. A check class counts only when another
    class stands between it and Check.Base."""

    category = core.Constants.Check.Category.Mesh


class MaterialAssigned(MeshCheck):
    class_id = "example.material_assigned"
    long_name = "Material Assigned"
    short_name = "Material"
    description = "Every mesh has a material; the fix assigns the default one."

    def check(self, path, parameters):
        if not jsonscene.current().objects[path].get("material"):
            self.could_be_fixed = True
            self.result.append(path)
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        jsonscene.current().objects[path]["material"] = "default_material"

    def result_message(self):
        return "no material on " + ", ".join(self.result)


class FaceBudget(MeshCheck):
    class_id = "example.face_budget"
    long_name = "Face Budget"
    short_name = "Faces"
    description = "A mesh has at most `limit` faces."

    @staticmethod
    def parameters():
        return P.Block(P.IntRange("limit", minimum=1, maximum=100000, value=2000, label="Face limit"))

    def check(self, path, parameters):
        faces = jsonscene.current().objects[path].get("faces", 0)
        if faces > parameters.limit.value:
            self.result.append((path, faces))
            raise core.Error.ValidationError()

    def result_message(self):
        return ", ".join("%s has %d faces" % item for item in self.result)
