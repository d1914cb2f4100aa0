# Types of the classes a check module uses: `core.Check.Base`, the findings
# buffer `core.Structure.NamedBuffer` and the inputs of `core.Parameters`.
# A check module reaches them through `import core`; this file is part of the
# type description of `core` (see the README, "Writing checks").
from collections.abc import Iterable, Iterator
from typing import Any, ClassVar

class Structure:
    class NamedBuffer(list[Any]):
        """(see check.pyi stub file)"""
        name: str  # the buffer's name (a check's findings: empty)
        def __init__(self, name: str = "", items: Iterable[Any] = ()) -> None: ...  # a named list of items
        def clear(self) -> None: ...  # empties the buffer in place
        @property
        def length(self) -> int: ...  # the number of items
        def is_empty(self) -> bool: ...  # true when it holds no item
        def has_issues(self) -> bool: ...  # true when it holds an item

class Check:
    class Base:
        """(see check.pyi stub file)"""
        # Metadata, set as class attributes of a check class.
        class_id: ClassVar[str]  # identifier; the settings store the check's state under it
        long_name: str  # the name of the check's results (a run adds " (Task 02)" for several tasks)
        short_name: str  # the name of the check's control in a checklist
        description: str  # the text shown with the control
        category: ClassVar[str]  # its group: one of Constants.Check.Category or a text of its own
        sort_index: ClassVar[int]  # its place within the category, ascending
        scene_oriented: bool  # True: runs once per validation, on the scene file's path
        # Set on self inside check(); every run sets both False before calling it.
        could_be_fixed: bool  # True: fix_result() can repair what check() found
        could_be_selected: bool  # True: select_result() can select what check() found
        result: Structure.NamedBuffer  # the findings; a new empty buffer for every run
        @staticmethod
        def parameters() -> Parameters.Block: ...  # declares the check's inputs (default: no input)
        def check(self, path: str, parameters: Parameters.Block.Task) -> None: ...  # examines one object; raise Error.ValidationError on a finding
        def fix_result(self, path: str, parameters: Parameters.Block.Task) -> None: ...  # repairs what check() found; the check runs again after it
        def select_result(self) -> None: ...  # selects what check() found, in the host's scene
        def result_message(self) -> str: ...  # describes what check() found

    _Classes: Any  # the registry of check classes (host side)
    _List: Any  # checklists (host side)
    _Queue: Any  # the validation queue (host side)

class Parameters:
    class Block:
        """(see check.pyi stub file)"""
        class Task:
            # One parameter set: the block's inputs as copies, each an
            # attribute named by its attr ("limit" -> task.limit).
            as_info: bool  # a finding grades "info" instead of "fail"
            number: int  # the task's place in its block, from 1
            def __init__(self, inputs: Iterable[Parameters._Input], as_info: bool = False) -> None: ...
            def __getattr__(self, attr: str) -> Any: ...  # the input named attr
            def __iter__(self) -> Iterator[Parameters._Input]: ...
            @property
            def data(self) -> dict[str, Any]: ...
            @property
            def state(self) -> dict[str, Any]: ...
            def load(self, state: dict[str, Any]) -> None: ...
            def clone(self) -> Parameters.Block.Task: ...
            def assert_no_errors(self) -> None: ...
            def _build(self) -> None: ...

        def __init__(self, *inputs: Parameters._Input) -> None: ...  # declares the inputs; tasks come from the settings
        @property
        def defaults(self) -> list[dict[str, Any]]: ...  # stored form of one task of the declared values
        @property
        def data(self) -> list[dict[str, Any]]: ...  # stored form of every task
        @property
        def empty(self) -> bool: ...  # declared without inputs
        @property
        def complex(self) -> bool: ...  # a flag for the host's interface: the check offers several parameter sets
        @complex.setter
        def complex(self, flag: bool) -> None: ...
        @property
        def as_info(self) -> bool: ...  # the as_info of new tasks
        @as_info.setter
        def as_info(self, flag: bool) -> None: ...
        @property
        def length(self) -> int: ...  # the number of tasks
        def __iter__(self) -> Iterator[Parameters.Block.Task]: ...  # the tasks, in order
        def __len__(self) -> int: ...  # the number of tasks
        @staticmethod
        def _get_state(inputs: Iterable[Parameters._Input]) -> dict[str, Any]: ...
        def load(self, data: list[dict[str, Any]] | None) -> None: ...  # replaces the tasks by stored ones
        def append_task(self) -> Parameters.Block.Task: ...  # adds a task of the declared values
        def remove_task(self, task: Parameters.Block.Task) -> None: ...  # removes one task
        def update_numerator(self) -> None: ...  # numbers the tasks 1 to n again
        def reset(self) -> None: ...  # removes every task
        def clone(self) -> Parameters.Block: ...  # a new block of copies

    class _Input:
        # What every input has.
        def __init__(self, attr_name: str, label: str = "", help_text: str = "") -> None: ...
        def __str__(self) -> str: ...  # a line naming the input's class, attr, label and help text
        @property
        def attr(self) -> str: ...  # the attribute name on a task
        @property
        def label(self) -> str: ...  # the text shown with the input
        @property
        def help_text(self) -> str: ...  # the tooltip
        @property
        def data(self) -> Any: ...  # the stored form of its value
        def load(self, data: Any) -> None: ...  # takes a stored value
        def clone(self) -> Any: ...  # a copy with the same value

    class IntRange(_Input):
        """(see check.pyi stub file)"""
        minimum: int  # the least value
        maximum: int  # the greatest value
        step: int  # the step of the input's spin box
        value: int  # the current value
        def __init__(self, attr_name: str, minimum: int = 0, maximum: int = 100, step: int = 1, value: int = 50,
                     prefix: str = "", units: str = "", label: str = "", help_text: str = "") -> None: ...
        @property
        def prefix(self) -> str: ...  # text shown before the value
        @property
        def units(self) -> str: ...  # text shown after the value
        @property
        def data(self) -> dict[str, int]: ...  # {"value": value}
        def load(self, data: dict[str, Any]) -> None: ...
        def clone(self) -> Parameters.IntRange: ...

    class FloatRange(_Input):
        """(see check.pyi stub file)"""
        minimum: float  # the least value
        maximum: float  # the greatest value
        step: float  # the step of the input's spin box
        precision: int  # the decimals shown
        value: float  # the current value
        def __init__(self, attr_name: str, minimum: float = 0.0, maximum: float = 1.0, step: float = 0.05,
                     precision: int = 2, value: float = 0.5, prefix: str = "", units: str = "", label: str = "",
                     help_text: str = "") -> None: ...
        @property
        def prefix(self) -> str: ...  # text shown before the value
        @property
        def units(self) -> str: ...  # text shown after the value
        @property
        def data(self) -> dict[str, float]: ...  # {"value": value}
        def load(self, data: dict[str, Any]) -> None: ...
        def clone(self) -> Parameters.FloatRange: ...

    class RegEx(_Input):
        """(see check.pyi stub file)"""
        text: str  # the regular expression, as text
        def __init__(self, attr_name: str, text: str = ".+", label: str = "", help_text: str = "") -> None: ...
        def __eq__(self, other: object) -> bool: ...  # same attr and text
        __hash__: ClassVar[None]  # type: ignore[assignment]  # not hashable
        @property
        def data(self) -> dict[str, str]: ...  # {"text": text}
        def load(self, data: dict[str, Any]) -> None: ...
        def clone(self) -> Parameters.RegEx: ...

    class TextInput:
        """(see check.pyi stub file)"""
        text: str  # one text of a TextInputList
        enabled: bool  # whether it counts
        def __init__(self, text: str = "", enabled: bool = False) -> None: ...
        def __str__(self) -> str: ...
        @property
        def data(self) -> dict[str, Any]: ...  # {"text": ..., "enabled": ...}
        def clone(self) -> Parameters.TextInput: ...

    class TextInputList(_Input):
        """(see check.pyi stub file)"""
        def __init__(self, attr_name: str, items: Iterable[Parameters.TextInput] = (), help_text: str = "") -> None: ...
        def __str__(self) -> str: ...
        def __iter__(self) -> Iterator[Parameters.TextInput]: ...  # the items, in order
        def __len__(self) -> int: ...
        def __getitem__(self, index: int) -> Parameters.TextInput: ...
        def _build(self, items: Iterable[Parameters.TextInput]) -> None: ...
        @property
        def data(self) -> list[dict[str, Any]]: ...
        def values(self, enabled: bool = True) -> tuple[str, ...]: ...  # the texts of the enabled items (enabled=False: of all)
        def load(self, data: list[dict[str, Any]]) -> None: ...
        def clone(self) -> Parameters.TextInputList: ...
        def add(self) -> Parameters.TextInput: ...  # appends an empty item
        def pop(self, index: int) -> None: ...  # removes one item

    class TextMatch:
        """(see check.pyi stub file)"""
        text: str  # one text of a TextMatchList
        def __init__(self, text: str = "") -> None: ...
        @property
        def data(self) -> dict[str, Any]: ...  # {"text": ...}
        def clone(self) -> Parameters.TextMatch: ...

    class TextMatchList(_Input):
        """(see check.pyi stub file)"""
        def __init__(self, attr_name: str, items: Iterable[Parameters.TextMatch] = (), help_text: str = "") -> None: ...
        def __iter__(self) -> Iterator[Parameters.TextMatch]: ...  # the items, in order
        def __len__(self) -> int: ...
        def __getitem__(self, index: int) -> Parameters.TextMatch: ...
        def _build(self, items: Iterable[Parameters.TextMatch]) -> None: ...
        @property
        def data(self) -> list[dict[str, Any]]: ...
        def values(self) -> tuple[str, ...]: ...  # the texts, in order
        def load(self, data: list[dict[str, Any]]) -> None: ...
        def clone(self) -> Parameters.TextMatchList: ...
        def add(self) -> Parameters.TextMatch: ...  # appends an empty item
        def pop(self, index: int) -> None: ...  # removes one item

    class Switch(_Input):
        """(see check.pyi stub file)"""
        enabled: bool  # the current value
        def __init__(self, attr_name: str, enabled: bool = False, label: str = "", help_text: str = "") -> None: ...
        @property
        def data(self) -> dict[str, bool]: ...  # {"enabled": enabled}
        def load(self, data: dict[str, Any]) -> None: ...
        def clone(self) -> Parameters.Switch: ...

    class ComboBox(_Input):
        """(see check.pyi stub file)"""
        class Item:
            """(see check.pyi stub file)"""
            def __init__(self, attr_name: str, text: str = "", selected: bool = False) -> None: ...
            @property
            def attr(self) -> str: ...  # the item's name; also an attribute of its ComboBox
            @property
            def text(self) -> str: ...  # the text shown
            @property
            def selected(self) -> bool: ...  # whether it is the chosen item
            def clone(self) -> Parameters.ComboBox.Item: ...

        def __init__(self, attr_name: str, items: Iterable[Parameters.ComboBox.Item], label: str = "",
                     help_text: str = "") -> None: ...
        def __getattr__(self, attr: str) -> Parameters.ComboBox.Item: ...  # an item by its attr
        def __iter__(self) -> Iterator[Parameters.ComboBox.Item]: ...  # the items, in order
        def _build(self, items: Iterable[Parameters.ComboBox.Item]) -> None: ...
        def _ensure_selection(self) -> None: ...
        def _select_first(self) -> None: ...
        def set_selected(self, item: Parameters.ComboBox.Item) -> None: ...  # chooses one of its items
        def get_selected(self, text: bool = False) -> Any: ...  # the chosen Item (None without items); text=True: its shown text
        @property
        def current_index(self) -> int: ...  # the chosen item's place
        @property
        def data(self) -> dict[str, Any]: ...
        def load(self, data: dict[str, Any]) -> None: ...
        def clone(self) -> Parameters.ComboBox: ...

    class IntSlice:
        """(see check.pyi stub file)"""
        start: Parameters.IntRange  # the first number of the slice
        stop: Parameters.IntRange  # the last
        def __init__(self, start: Parameters.IntRange, stop: Parameters.IntRange) -> None: ...
        @property
        def data(self) -> dict[str, Any]: ...  # {"start": ..., "stop": ...}
        def load(self, data: dict[str, Any]) -> None: ...
        def clone(self) -> Parameters.IntSlice: ...

    class IntSliceList(_Input):
        """(see check.pyi stub file)"""
        class _InputSpec:
            def __init__(self, int_range: Parameters.IntRange) -> None: ...

        def __init__(self, attr_name: str, default: Parameters.IntSlice, items: Iterable[Parameters.IntSlice] = (),
                     help_text: str = "") -> None: ...
        @staticmethod
        def _apply_spec(int_range: Parameters.IntRange, state: Any) -> None: ...
        def __iter__(self) -> Iterator[Parameters.IntSlice]: ...  # the slices, in order
        def _build(self, items: Iterable[Parameters.IntSlice]) -> None: ...
        @property
        def data(self) -> list[dict[str, Any]]: ...
        def load(self, data: list[dict[str, Any]]) -> None: ...
        def clone(self) -> Parameters.IntSliceList: ...
        def add(self) -> Parameters.IntSlice: ...  # appends a slice of the default range
        def pop(self, index: int) -> None: ...  # removes one slice

    Group: Any  # groups of export options (host side)
    Options: Any  # export option sets (host side)
