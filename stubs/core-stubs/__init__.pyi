# Types of the module `core` for editors and type checkers (a stub package,
# installed beside the module). The check authors' classes are described in
# check.pyi, the enumerations of Constants in constants.pyi; what a host
# plugin implements (Environment, Scene.Operator) and its way into the
# server exchange (Api.http) are typed here, the rest of the module as Any.
from collections.abc import Callable, Iterable
from contextlib import AbstractContextManager
from typing import Any

from core.check import Check as Check, Parameters as Parameters, Structure as Structure
from core.constants import Constants as Constants

version: tuple[int, int, int]  # the module's version
_ENCODING: str

class _Str(str): ...

_TYPE_STRING: type[str]

def _str(value: Any) -> Any: ...
def _format(text: str, args: Iterable[Any]) -> str: ...

class Error:
    class ValidationError(Exception):
        """Issue found while validation process."""
    WrongAttributeName: type[Exception]
    PrivateAttributeName: type[Exception]
    AttributeNameRepeat: type[Exception]
    ParameterInputType: type[Exception]
    AccessQueueTimeout: type[Exception]
    NoFeedbackEmail: type[Exception]

class Environment:
    """Where a host keeps settings, projects and statistics, and what it serves."""
    user_home: str | None
    name: str
    def __init__(self) -> None: ...
    @property
    def target(self) -> str: ...  # the host target; projects of other targets are left out
    @property
    def scope(self) -> str: ...  # the host application's version
    @property
    def root(self) -> str: ...  # the per-user data folder (user_home joined with name)
    def get_settings_file(self) -> str: ...  # the settings file (JSON)
    def get_settings_directory(self) -> str: ...  # the folder of the settings
    def get_projects_directory(self) -> str: ...  # the folder of the project files
    def get_statistics_file(self) -> str: ...  # the statistics file (JSON)
    @staticmethod
    def decode_user(path: str) -> str: ...  # a stored folder path back to this user's form
    @staticmethod
    def encode_user(path: str) -> str: ...  # a folder path into the form stored in projects

class Scene:
    class Operator:
        """An abstract class to communicate with the scene."""
        TYPE_MAPPING: dict[str, str]  # set on the class: application type name -> Constants.Scene.Type
        @property
        def type_mapping(self) -> Any: ...  # a TypeMapping over TYPE_MAPPING
        def __init__(self) -> None: ...
        def map_type(self, name: str) -> str: ...  # the unified type of an application type name, by TYPE_MAPPING
        def object_exists(self, path: str) -> bool: ...  # whether the object at this full path exists
        def get_type(self, path: str) -> str: ...  # its unified type, one of Constants.Scene.Type (map_type)
        def get_parent(self, path: str) -> str | None: ...  # the parent's full path; "" or None at the top
        def get_children(self, path: str) -> list[str]: ...  # the children's full paths, in the application's order
        def get_selection(self) -> list[str]: ...  # the selected objects' full paths
        def get_selection_roots(self) -> list[str]: ...  # the top-level objects whose hierarchies hold the selection, each once
        def select(self, *paths: str) -> None: ...  # makes exactly these objects the selection (none: empty)
        @staticmethod
        def selection_manager() -> AbstractContextManager[Any]: ...  # a context that gives the user's selection back at its end
        def register_scene_opened_callback(self, function: Callable[[], Any]) -> None: ...  # call function whenever a scene was opened
        def register_shutdown_callback(self, function: Callable[[], Any]) -> None: ...  # call function when the application closes
        def delete_callbacks(self) -> None: ...  # drop every function registered (Api.shutdown)
        def export(self, roots: list[str], file_path: str, type: str, args: dict[str, Any],
                   automatic_uv: bool = False, triangulate: bool = False, reset_xforms: bool = False) -> None: ...
        # writes roots, each with everything below it, into file_path in the format type
        def get_current_file(self) -> str: ...  # the open scene file's full path
        def directory_dialog(self, starting: str = "~", caption: str = "") -> str | None: ...  # a chosen folder; None when cancelled
        def file_dialog(self, starting: str = "~", caption: str = "", file_filter: str = "") -> str | None: ...  # a chosen file; None when cancelled
        def query_filedata(self) -> list[dict[str, Any]]: ...  # what embed_filedata last stored in the scene; [] when nothing
        def embed_filedata(self, data: list[dict[str, Any]]) -> None: ...  # keep data (plain JSON values) in the scene file
        def erase_filedata(self) -> None: ...  # remove that data from the scene
        def postscript_scan_append(self, joint: Any) -> None: ...  # a scan made this joint (for a tree view)
        def postscript_scan_remove(self, joint: Any) -> None: ...  # this joint left the loaded hierarchies
        @staticmethod
        def name_from_path(path: str) -> str: ...  # the last part of a path
    _Buffer: Any
    _Scanner: Any
    _QueryOp: Any
    _Virtual: Any

class Api:
    """A common class to have access to all program components."""
    class _Http:
        """Api component to communicate with the shared server."""
        def __init__(self, api: Api) -> None: ...
        def projects_request(self) -> Any: ...  # send bytes() of it with its headers
        def projects_response(self, response: Any) -> None: ...  # the answer: status, getheader(), read()
        def statistics_request(self) -> Any: ...  # send bytes() of it with its headers
        def statistics_response(self, response: Any) -> None: ...  # accepted when status is 200
        def no_response(self) -> None: ...  # no answer came: fires http_no_response
    _Validator: Any
    _Export: Any
    _Project: Any
    _Scene: Any
    http: Api._Http
    env: Environment
    callbacks: Any
    settings: Any
    statistics: Any
    validator: Any
    export: Any
    project: Any
    scene: Any
    def __init__(self, operator: Scene.Operator, environment: Environment | None,
                 export_options: Any = None, checks: Any = None) -> None: ...
    @property
    def version(self) -> tuple[int, int, int]: ...
    @property
    def constants(self) -> type[Constants]: ...
    @property
    def masks(self) -> Any: ...
    @property
    def logger(self) -> Any: ...
    def shutdown(self) -> None: ...

# Not typed in detail: host-side and internal parts of the module.
HTTPSConnection: Any
ModuleType: Any
Mask: Any
TypeMapping: Any
_LocalEnv: Any
_Hierarchy: Any
_Export: Any
_Settings: Any
_Project: Any
_Statistics: Any
_CallBacks: Any
_Assert: Any
_File: Any
Logger: Any
UpdateTracker: Any
_NamesControl: Any
_Naming: Any
