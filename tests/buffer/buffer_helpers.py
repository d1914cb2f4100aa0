"""Helpers for the buffer tests: the parts that the Api builds for the scene
(snapshot, matcher, buffer, callbacks, scanner) over the in-memory host, and
short descriptions of joint trees."""

import core
from patterns import H, put_pattern, scene_of, scope  # noqa: F401  (re-exported for the tests)
from scene_fixture import MemoryOperator, MemoryScene, RecordingOperator  # noqa: F401

Buffer = core.Scene._Buffer
Joint = Buffer.DataJoint
Bucket = Buffer.DataBucket
Status = core.Constants.Plugin.Status

SCAN_EVENTS = ("used_scan_selection", "empty_scan_selection", "empty_scan_result")


class StepScanner(core.Scene._Scanner):
    """A scanner whose class replaced its loader: a scan then goes step by
    step through the matcher and the search."""

    def _load(self, roots, pattern=None):
        return super()._load(roots, pattern)


class Host:
    """The scene's parts as the Api builds them, over one in-memory scene."""

    def __init__(self, scene, pattern=(), ghost=None, steps=False, operator=MemoryOperator):
        self.scene = scene
        self.operator = operator(scene)
        self.virtual = core.Scene._Virtual(self.operator)
        self.hierarchy = H(self.virtual, None)
        self.set_pattern(pattern, ghost)
        self.buffer = Buffer(self.operator, self.virtual, self.hierarchy)
        self.callbacks = core._CallBacks()
        self.fired = []
        for name in SCAN_EVENTS:
            getattr(self.callbacks, name).register(lambda name=name: self.fired.append(name))
        scanner = StepScanner if steps else core.Scene._Scanner
        self.scanner = scanner(None, self.operator, self.virtual, self.hierarchy, self.buffer, self.callbacks)

    def set_pattern(self, pattern, ghost=None):
        put_pattern(self.hierarchy, pattern, ghost)

    def scan(self, *selection, append=False):
        self.scene.selection = list(selection)
        return self.scanner.upload_buffer(append)

    def trees(self):
        return [tree(bucket.joint) for bucket in self.buffer.get()]


class ViewingOperator(RecordingOperator):
    """A recording host that shows the joints it was told of and not told to
    remove, as a view of its own would: `shown`, id -> joint."""

    def __init__(self, scene=None):
        self.shown = {}
        super().__init__(scene)

    def postscript_scan_append(self, joint):
        super().postscript_scan_append(joint)
        self.shown[id(joint)] = joint

    def postscript_scan_remove(self, joint):
        super().postscript_scan_remove(joint)
        self.shown.pop(id(joint), None)


def unmatched(host):
    """The paths of the joints that a `ViewingOperator` shows and the buffer
    does not hold, and of those the buffer holds and it does not show, by
    identity: ([], []) when they agree."""
    held = {id(j): j for b in host.buffer.get() for j in b.get_joints()}
    shown = host.operator.shown
    return ([j.path for key, j in shown.items() if key not in held],
            [j.path for key, j in held.items() if key not in shown])


def endless_parents(operator):
    """Makes `operator` answer a new parent for every path it is asked
    about; it gives up (and fails the test) long after any walk should have."""
    asked = []

    def get_parent(path):
        asked.append(path)
        if len(asked) > 100000:
            raise AssertionError("the walk up the parents did not end")
        return "|up%d" % len(asked)

    operator.get_parent = get_parent
    return asked


def tree(joint):
    """(name, [children...]) of a joint tree; a ghost joint is marked "*"."""
    name = "*" + joint.name if joint.is_ghost() else joint.name
    children = [tree(child) for child in joint.children]
    return (name, children) if children else name


def ghost_scope(regex="", types=()):
    return scope(regex, types=types, name="ghost")


def character(scene, name, sides="LR", parent=None):
    """A character: |name with <side>_arm, each with <side>_hand."""
    root = scene.add(("%s|%s" % (parent, name)) if parent else "|" + name, "group", parent)
    for side in sides:
        arm = scene.add("%s|%s_arm" % (root, side), "group", root)
        scene.add("%s|%s_hand" % (arm, side), "group", arm)
    return root


def character_pattern(count=(1, 1)):
    """char.* (count) > <side:(L|R)>_arm 2..2 > <side>_hand"""
    return [scope("char.*", scope("<side:(L|R)>_arm", scope("<side>_hand"), count=(2, 2)), count=count)]


# --- Patterns from project records --------------------------------------------------

ProjectRule = core._Project.Settings.Rule


def project_rule(name, regex="", count=(1, 1), types=(), **fields):
    return ProjectRule({"name": name, "regex": regex, "range": list(count), "types": list(types), **fields})


def node(rule, *children):
    return {"stamp": rule.stamp, "children": list(children)}


def record(rules, *tree):
    """A project record holding `rules` and the pattern tree `tree`."""
    return core._Project.Settings.Record(None, {"rules": [r.data for r in rules], "pattern": list(tree)})


def character_record(count=(1, 1), ghost_types=None):
    """The character pattern as a project would store it, under a ghost rule
    when `ghost_types` is given."""
    char = project_rule("character", "char.*", count, icon="Char", color="#112233")
    arm = project_rule("arm", "<side:(L|R)>_arm", (2, 2), icon="Arm", color="#445566")
    hand = project_rule("hand", "<side>_hand", checklist={"a": {"enabled": True}})
    tree = node(char, node(arm, node(hand)))
    if ghost_types is None:
        return record([char, arm, hand], tree)
    ghost = project_rule("ghost", "grp", (0, 99), ghost_types, icon="Ghost")
    return record([ghost, char, arm, hand], node(ghost, tree))
