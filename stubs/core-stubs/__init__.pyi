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
    def root(self) -> str: ...
    def get_settings_file(self) -> str: ...
    def get_settings_directory(self) -> str: ...
    def get_projects_directory(self) -> str: ...
    def get_statistics_file(self) -> str: ...
    @staticmethod
    def decode_user(path: str) -> str: ...
    @staticmethod
    def encode_user(path: str) -> str: ...

class Scene:
    class Operator:
        """An abstract class to communicate with the scene."""
        TYPE_MAPPING: dict[str, str]  # the application's type names -> Constants.Scene.Type
        @property
        def type_mapping(self) -> dict[str, str]: ...
        def __init__(self) -> None: ...
        def map_type(self, name: str) -> str: ...
        def object_exists(self, path: str) -> bool: ...
        def get_type(self, path: str) -> str: ...
        def get_parent(self, path: str) -> str | None: ...
        def get_children(self, path: str) -> list[str]: ...
        def get_selection(self) -> list[str]: ...
        def get_selection_roots(self) -> list[str]: ...
        def select(self, *paths: str) -> None: ...
        @staticmethod
        def selection_manager() -> AbstractContextManager[Any]: ...
        def register_scene_opened_callback(self, function: Callable[[], Any]) -> None: ...
        def register_shutdown_callback(self, function: Callable[[], Any]) -> None: ...
        def delete_callbacks(self) -> None: ...
        def export(self, roots: list[str], file_path: str, type: str, args: dict[str, Any],
                   automatic_uv: bool = False, triangulate: bool = False, reset_xforms: bool = False) -> None: ...
        def get_current_file(self) -> str: ...
        def directory_dialog(self, starting: str = "~", caption: str = "") -> str | None: ...
        def file_dialog(self, starting: str = "~", caption: str = "", file_filter: str = "") -> str | None: ...
        def query_filedata(self) -> Any: ...
        def embed_filedata(self, data: Any) -> None: ...
        def erase_filedata(self) -> None: ...
        def postscript_scan_append(self, joint: Any) -> None: ...
        def postscript_scan_remove(self, joint: Any) -> None: ...
        @staticmethod
        def name_from_path(path: str) -> str: ...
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
