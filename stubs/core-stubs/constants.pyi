# Types of `core.Constants`: the fixed texts and numbers that checks, hosts
# and stored files share. Every value is a `str` (the module's own text type)
# unless said otherwise; compare them with `==`, never with `is`.
from typing import Final

class Constants:
    class Check:
        class Mode:
            """Enum to switch check logic."""
            Selection: Final = 0  # validation runs every enabled check on the selected objects
            Project: Final = 1  # each part of a loaded hierarchy runs the checks its rule enables

        class Category:
            """(see constants.pyi stub file)"""
            Scene: Final = "scene"  # checks of the scene as a whole
            Object: Final = "object"  # checks of any object (names, transforms)
            Mesh: Final = "mesh"  # checks of mesh geometry
            MeshNonManifold: Final = "mesh non-manifold"  # checks of non-manifold mesh geometry
            Mapping: Final = "mapping"  # checks of texture coordinates
            Material: Final = "material"  # checks of materials and their assignment
            Lod: Final = "lod"  # checks of levels of detail
            Project: Final = "project"  # checks of project rules

        class Result:
            """(see constants.pyi stub file)"""
            Pass: Final = "pass"  # check() returned
            Info: Final = "info"  # ValidationError raised by a parameter task marked as_info
            Fail: Final = "fail"  # ValidationError raised
            Error: Final = "error"  # any other exception raised (it is logged)

    class Export:
        class Format:
            """(see constants.pyi stub file)"""
            FBX: Final = "fbx"  # the format name an export hands to Scene.Operator.export

        class Mode:
            """Enum to switch export logic."""
            Choose: Final = 0  # the folder dialog chooses the export folder
            Project: Final = 1  # the current project's export folder
            Local: Final = 2  # the folder of the current scene file

    class Scene:
        class Type:
            """(see constants.pyi stub file)"""
            Ghost: Final = "ghost"  # the name of the ghost rule: the container above a hierarchy's roots
            SceneRoot: Final = "sceneRoot"  # among the ghost rule's types: the container is the scene itself
            Transform: Final = "transform"  # a group (transform node)
            Mesh: Final = "mesh"  # a polygon mesh
            Locator: Final = "locator"  # a locator (empty)
            LodGroup: Final = "lodGroup"  # a level-of-detail group

    class Plugin:
        class Status:
            """Aliases of bool values."""
            Success: Final = True  # what scans, rule edits and the like answer when they did it
            Failure: Final = False  # ... and when they did not

        class Target:
            """(see constants.pyi stub file)"""
            DCC_Maya: Final = "maya"  # the targets the tool knows; a host may answer a text of its own
            DCC_3dsMax: Final = "3dsmax"  # (see the README on targets)
            DCC_Blender: Final = "blender"
            Standalone: Final = "standalone"  # a host outside a 3D application; the local environment's target

    class Name:
        class Filter:
            """(see constants.pyi stub file)"""
            LATIN: Final = "LATIN"  # keeps printable ASCII characters only
            EN_RU: Final = "EN_RU"  # keeps printable ASCII and the Russian letters
            EMPTY: Final = "EMPTY"  # no filter: a name passes when it is not empty
            SPACE: Final = "SPACE"  # removes spaces at both ends
            GHOST: Final = "GHOST"  # removes every "ghost" from the name
