// `Api._Export`: chooses the export folder by the export mode, plans one
// task per checked hierarchy or per selection root by the check mode, hands
// each task to the operator's exporter with a (versioned) file path inside
// that folder, and reports the outcome through the callbacks and the
// statistics. A task name that could lead a path out of the folder is
// refused: the task stays unconfirmed.
#include "core/api/api.hpp"

#include "core/base/context.hpp"
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/paths.hpp"

namespace core::api {

using py::Ref;

namespace {

PyObject* Export_get_directory(PyObject* const* a);
PyObject* Export_plan_project_queue(PyObject* const* a);
PyObject* Export_plan_selection_queue(PyObject* const* a);
PyObject* Export_perform(PyObject* const* a);
PyObject* Export_resolve_queue(PyObject* const* a);
PyObject* Export_create_path(PyObject* const* a);

Ref queue_of(PyObject* self) { return py::getattr(self, CORE_ID("_queue")); }

// Raises ValueError("{what} - {value}").
[[noreturn]] void refuse(const char* what, PyObject* value) {
    PyErr_Format(PyExc_ValueError, "%s - %R", what, value);
    py::raise();
}

Ref text_argument(PyObject* value, const char* what) { return Ref::borrow(expect_str(value, what)); }

// True where the module's `os` names Windows (os.name == "nt").
bool on_windows() {
    Ref name = py::getattr(files::os_module(), CORE_ID("name"));
    return PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name, "nt") == 0;
}

// A task name names one file in the export folder and nothing else: not
// empty, not "." or "..", without a separator or drive mark, not absolute,
// and, where the platform is Windows, not a device's name (an object named
// "aux" would otherwise be exported into the AUX device).
void assert_file_name(PyObject* name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    bool dots_only = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c == '/' || c == '\\' || c == ':') refuse("Export Name Refused", name);
        if (c != '.') dots_only = false;
    }
    if (n == 0 || (dots_only && n <= 2)) refuse("Export Name Refused", name);
    if (py::truthy(os_path_call(CORE_ID("isabs"), name))) refuse("Export Name Refused", name);
    if (on_windows() && files::is_device_name(name)) refuse("Export Name Refused", name);
}

// The number that ends `text` before `end` (its longest run of decimal
// digits there), or an empty Ref when no digit ends it.
Ref trailing_number(PyObject* text, Py_ssize_t end) {
    Py_ssize_t start = end;
    while (start > 0 && Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(text, start - 1))) --start;
    if (start == end) return Ref();
    Ref digits = py::check(PyUnicode_Substring(text, start, end));
    return py::check(PyLong_FromUnicodeObject(digits, 10));
}

// `text.casefold()`: the form in which names are compared. File systems that
// ignore case (and those that fold more than case) take names that differ
// only there for one file; counting such names too costs at most a skipped
// version number.
Ref folded(PyObject* text) {
    return Ref::borrow(expect_str(py::call_method(text, CORE_ID("casefold")), "a folded name"));
}

// The version that follows the entries of `directory` named `filename`, then
// any characters, then "." and `type`, names and extension compared in their
// folded forms: one more than the largest number that ends such a name's
// stem, and at least 1. The folder is listed on every call.
Ref next_version(PyObject* directory, PyObject* filename, PyObject* type) {
    Ref version = py::integer(1);
    Ref one = py::integer(1);
    Ref entries = py::call_method(files::os_module(), CORE_ID("listdir"), directory);
    Ref head = folded(filename);
    Ref tail = folded(py::check(PyUnicode_Concat(CORE_ID("."), type)));
    const Py_ssize_t head_length = PyUnicode_GET_LENGTH(head.get());
    const Py_ssize_t tail_length = PyUnicode_GET_LENGTH(tail.get());
    each(entries, [&](PyObject* given) {
        if (!PyUnicode_Check(given)) return;
        Ref entry = folded(given);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(entry.get());
        const Py_ssize_t end = n - tail_length;
        if (end < head_length) return;
        if (PyUnicode_Tailmatch(entry, head, 0, n, -1) != 1 || PyUnicode_Tailmatch(entry, tail, 0, n, 1) != 1) return;
        Ref number = trailing_number(entry, end);
        if (!number) return;
        Ref candidate = py::check(PyNumber_Add(number, one));
        if (py::check(PyObject_RichCompareBool(candidate, version, Py_GT))) version = candidate;
    });
    return version;
}

// The folder a path lies in, "." for a bare file name.
Ref folder_of(PyObject* path) {
    Ref folder = os_path_call(CORE_ID("dirname"), path);
    if (!py::truthy(folder)) return py::str(".");
    return folder;
}

// The folder a dialog answered, as text: a path object becomes its text.
// The settings keep it and write it to their file, which holds only text
// there; anything else would fail every later write of the settings.
Ref chosen_folder(PyObject* answer) {
    Ref folder = py::check(PyOS_FSPath(answer));
    expect_str(folder, "a chosen folder");
    return folder;
}

PyObject* Export_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_api"), a[1]);
    py::setattr(self, CORE_ID("_op"), a[2]);
    py::setattr(self, CORE_ID("_buffer"), a[3]);
    Ref given = py::truthy(a[4]) ? py::check(PySequence_Tuple(a[4])) : py::check(PyTuple_New(0));
    py::setattr(self, CORE_ID("options"), py::check(PyObject_Call(mod::ExportOptions.get(), given, nullptr)));
    py::setattr(self, CORE_ID("flags"), py::call(mod::ExportFlags.get()));
    py::setattr(self, CORE_ID("_queue"), py::call(mod::ExportQueue.get()));
    Py_RETURN_NONE;
}

// start(): the folder first; without one that exists nothing is planned.
PyObject* Export_start(PyObject* const* a) {
    PyObject* self = a[0];
    Ref directory = call_own_method(self, CORE_ID("_get_directory"), Export_get_directory);
    Ref api = py::getattr(self, CORE_ID("_api"));
    if (!py::truthy(directory) || !py::truthy(os_path_call(CORE_ID("exists"), directory.get()))) {
        fire(api, CORE_ID("lost_export_directory"));
        Py_RETURN_NONE;
    }
    Ref mode = member(py::getattr(api, CORE_ID("settings")), CORE_ID("check"), CORE_ID("mode"));
    if (equals(mode, mod::ConstantsCheckModeProject.get())) {
        py::call_method(self, CORE_ID("project"), directory.get());
    } else if (equals(mode, mod::ConstantsCheckModeSelection.get())) {
        py::call_method(self, CORE_ID("selected"), directory.get());
    }
    Py_RETURN_NONE;
}

// _get_directory(): the folder that the export mode names, or None.
PyObject* Export_get_directory(PyObject* const* a) {
    PyObject* self = a[0];
    Ref api = py::getattr(self, CORE_ID("_api"));
    Ref section = member(api, CORE_ID("settings"), CORE_ID("export"));
    Ref mode = py::getattr(section, CORE_ID("mode"));
    if (equals(mode, mod::ConstantsExportModeProject.get())) {
        Ref project = py::call_method(py::getattr(api, CORE_ID("project")), CORE_ID("get_current"));
        Ref record = py::call_method(py::getattr(project, CORE_ID("history")), CORE_ID("get_record"));
        Ref directory = member(record, CORE_ID("export"), CORE_ID("directory"));
        if (!py::truthy(directory)) Py_RETURN_NONE;
        return py::call_method(py::getattr(api, CORE_ID("env")), CORE_ID("decode_user"), directory.get()).release();
    }
    if (equals(mode, mod::ConstantsExportModeLocal.get())) {
        Ref file = py::call_method(py::getattr(self, CORE_ID("_op")), CORE_ID("get_current_file"));
        return os_path_call(CORE_ID("dirname"), file.get()).release();
    }
    if (equals(mode, mod::ConstantsExportModeChoose.get())) {
        Ref starting = py::getattr(section, CORE_ID("directory"));
        Ref answer = call_method_kw(py::getattr(self, CORE_ID("_op")), CORE_ID("directory_dialog"),
                                    CORE_NAMES("starting", "caption"), starting.get(), CORE_ID("Set Directory"));
        if (!py::truthy(answer)) Py_RETURN_NONE;
        Ref folder = chosen_folder(answer);
        py::setattr(section, CORE_ID("directory"), folder);
        return folder.release();
    }
    Py_RETURN_NONE;
}

// project(directory) and selected(directory): one run with that planner.
PyObject* Export_project(PyObject* const* a) {
    Ref planner = py::getattr(a[0], CORE_ID("_plan_project_queue"));
    return call_own_method(a[0], CORE_ID("_perform"), Export_perform, planner.get(), a[1]).release();
}

PyObject* Export_selected(PyObject* const* a) {
    Ref planner = py::getattr(a[0], CORE_ID("_plan_selection_queue"));
    return call_own_method(a[0], CORE_ID("_perform"), Export_perform, planner.get(), a[1]).release();
}

// _perform(planner, directory)
PyObject* Export_perform(PyObject* const* a) {
    py::call_method(queue_of(a[0]), CORE_ID("clear"));
    py::call(a[1]);
    return call_own_method(a[0], CORE_ID("_resolve_queue"), Export_resolve_queue, a[2]).release();
}

// _plan_project_queue(): one task per checked bucket, named after it, when
// every one of its roots still exists (each is asked).
PyObject* Export_plan_project_queue(PyObject* const* a) {
    PyObject* self = a[0];
    Ref op = py::getattr(self, CORE_ID("_op"));
    Ref queue = queue_of(self);
    Ref buffer = py::getattr(self, CORE_ID("_buffer"));
    each(py::call_method(buffer, CORE_ID("get")), [&](PyObject* bucket) {
        if (!py::truthy(py::getattr(bucket, CORE_ID("checked")))) return;
        Ref task = py::call(mod::ExportQueueTask.get(), py::getattr(bucket, CORE_ID("name")).get());
        Ref joint = py::getattr(bucket, CORE_ID("joint"));
        Ref paths = py::check(PySequence_Tuple(py::call(mod::SceneBufferGetRoots.get(), joint.get())));
        bool all_exist = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(paths.get()); ++i) {
            Ref path = Ref::borrow(PyTuple_GET_ITEM(paths.get(), i));
            if (!py::truthy(py::call_method(op, CORE_ID("object_exists"), path.get()))) all_exist = false;
        }
        if (!all_exist) return;
        py::check(PyObject_Call(py::getattr(task, CORE_ID("add")), paths, nullptr));
        py::call_method(queue, CORE_ID("add"), task.get());
    });
    Py_RETURN_NONE;
}

// The last part of a scene path, "|" counting as "/".
Ref last_part(PyObject* root) {
    Ref unified = py::call_method(root, CORE_ID("replace"), CORE_ID("|"), CORE_ID("/"));
    Ref parts = py::call_method(unified, CORE_ID("split"), CORE_ID("/"));
    return py::check(PySequence_GetItem(parts, -1));
}

// _plan_selection_queue(): one task per selection root, named after its
// last part, with the root as given.
PyObject* Export_plan_selection_queue(PyObject* const* a) {
    PyObject* self = a[0];
    Ref op = py::getattr(self, CORE_ID("_op"));
    Ref queue = queue_of(self);
    each(py::call_method(op, CORE_ID("get_selection_roots")), [&](PyObject* root) {
        Ref task = py::call(mod::ExportQueueTask.get(), last_part(root).get());
        py::call_method(task, CORE_ID("add"), root);
        py::call_method(queue, CORE_ID("add"), task.get());
    });
    Py_RETURN_NONE;
}

// A versioned export file is reserved before the exporter is handed its
// path: an empty file made there with exclusive creation. No other export
// (of this host, of another host in the process or of another process that
// shares the folder) can be handed that path meanwhile, and every version
// search counts the reservation as a file of its own. The exporter writes
// over the empty file; once it has returned, the path is its own, whatever
// it left there.

// How many reservations one task tries, each at the next free path, before
// it gives up.
constexpr int kReserveAttempts = 100;

// (st_dev, st_ino) of a stat result: which file it describes.
Ref file_identity(PyObject* stat) {
    return py::tuple(py::getattr(stat, CORE_ID("st_dev")).get(), py::getattr(stat, CORE_ID("st_ino")).get());
}

// Makes the empty file at `path` (FileExistsError when any entry stands
// there) and answers its identity.
Ref reserve(PyObject* path) {
    const long flags = files::os_flag(CORE_ID("O_WRONLY")) | files::os_flag(CORE_ID("O_CREAT")) |
                       files::os_flag(CORE_ID("O_EXCL")) | files::os_flag(CORE_ID("O_BINARY"));
    Ref fd = files::os_open(path, flags);
    Ref identity;
    try {
        identity = file_identity(py::call_method(files::os_module(), CORE_ID("fstat"), fd.get()));
    } catch (const py::Error&) {
        while_failing([&] {
            files::os_close(fd);
            best_effort([&] { py::call_method(files::os_module(), CORE_ID("remove"), path); });
        });
        throw;
    }
    files::os_close(fd);
    return identity;
}

// Removes the reservation at `path` while it is still the empty file that
// was made there: what the exporter wrote, or put in its place, stays.
void release(PyObject* path, PyObject* identity) {
    best_effort([&] {
        Ref stat = py::call_method(files::os_module(), CORE_ID("lstat"), path);
        if (!equals(file_identity(stat), identity)) return;
        if (py::truthy(py::getattr(stat, CORE_ID("st_size")))) return;
        py::call_method(files::os_module(), CORE_ID("remove"), path);
    });
}

// One task's export, the guarded unit of a run: the format, the path (which
// must lie in the export folder and must not be the file of an earlier task
// of the run, `taken`; a versioned one is reserved), the operator's export
// and the task's confirmation. A reservation that the exporter left empty
// goes when the task fails.
void export_task(PyObject* self, PyObject* task, PyObject* options, PyObject* directory, PyObject* taken) {
    Ref type = py::getattr(options, CORE_ID("attr"));
    Ref args = py::getattr(options, CORE_ID("data"));
    Ref flags = py::getattr(self, CORE_ID("flags"));
    Ref versioned = py::getattr(flags, CORE_ID("version_control"));
    Ref name = py::getattr(task, CORE_ID("name"));
    Ref create = py::getattr(self, CORE_ID("_create_path"));
    Ref expected = os_path_call(CORE_ID("normpath"), directory);
    Ref path, key, reserved, failed;
    for (int attempt = 1;; ++attempt) {
        path = call_own(create.get(), Export_create_path, directory, name.get(), type.get(), versioned.get());
        if (!equals(folder_of(path), expected)) refuse("Export Path Outside Folder", path);
        // Two tasks of one name (two selection roots named alike) would give
        // one file without version numbers: the later one would silently
        // replace the earlier one's export.
        key = os_path_call(CORE_ID("normcase"), path.get());
        if (py::check(PySet_Contains(taken, key))) refuse("Export Path Taken", path);
        if (!py::truthy(versioned)) break;
        try {
            reserved = reserve(path);
            break;
        } catch (const py::Error&) {
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                // A folder that takes no new file from this process (not
                // writable, read-only, full, or refusing the name) gets no
                // reservation: the exporter is handed the path and says
                // itself what stops it, as without version numbers.
                if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
                PyErr_Clear();
                break;
            }
            // Another export took the path since the folder was listed: the
            // next search counts its file.
            if (attempt >= kReserveAttempts) throw;
            if (failed && equals(failed, path)) throw;
            PyErr_Clear();
            failed = path;
        }
    }
    try {
        Ref roots = py::getattr(task, CORE_ID("roots"));
        Ref uv = py::getattr(flags, CORE_ID("automatic_uv"));
        Ref triangulate = py::getattr(flags, CORE_ID("triangulate"));
        Ref reset = py::getattr(flags, CORE_ID("reset_xforms"));
        call_method_kw(py::getattr(self, CORE_ID("_op")), CORE_ID("export"),
                       CORE_NAMES("automatic_uv", "triangulate", "reset_xforms"), roots.get(), path.get(),
                       type.get(), args.get(), uv.get(), triangulate.get(), reset.get());
        py::check(PySet_Add(taken, key));
        py::call_method(task, CORE_ID("confirm"));
    } catch (const py::Error&) {
        if (reserved) while_failing([&] { release(path, reserved); });
        throw;
    }
}

// _resolve_queue(directory): exports the planned tasks inside the operator's
// selection context, tells the host which failed or that all went well, and
// records the run.
PyObject* Export_resolve_queue(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* directory = a[1];
    Ref api = py::getattr(self, CORE_ID("_api"));
    Ref queue = queue_of(self);
    if (py::truthy(py::call_method(queue, CORE_ID("is_empty")))) {
        fire(api, CORE_ID("empty_export_selection"));
        Py_RETURN_NONE;
    }
    Ref options = member(self, CORE_ID("options"), CORE_ID("selected"));
    Ref manager = py::call_method(py::getattr(self, CORE_ID("_op")), CORE_ID("selection_manager"));
    Ref taken = py::check(PySet_New(nullptr));
    // The run's own tasks: an export that starts another run empties the
    // queue, and this run still reports on what it planned.
    Ref planned = py::check(PySequence_List(queue));
    with_context(manager, [&](PyObject*) {
        each(planned, [&](PyObject* task) {
            if (py::truthy(py::call_method(task, CORE_ID("is_empty")))) return;
            try {
                export_task(self, task, options, directory, taken);
            } catch (const py::Error&) {
                if (!log_caught_exception()) throw;
            }
        });
    });

    Ref skipped = py::check(PyList_New(0));
    each(planned, [&](PyObject* task) {
        if (!py::truthy(py::call_method(task, CORE_ID("is_confirmed"))))
            py::check(PyList_Append(skipped, py::getattr(task, CORE_ID("name"))));
    });
    Ref callbacks = py::getattr(api, CORE_ID("callbacks"));
    if (PyList_GET_SIZE(skipped.get()) > 0) {
        Ref names = py::check(PyList_AsTuple(skipped));
        py::check(PyObject_Call(py::getattr(callbacks, CORE_ID("export_skipped")), names, nullptr));
    } else {
        py::call(py::getattr(callbacks, CORE_ID("export_success")));
    }
    Ref statistics = py::getattr(api, CORE_ID("statistics"));
    py::call_method(statistics, CORE_ID("add"), py::call(mod::StatisticsTypeExported.get()).get());
    py::call_method(statistics, CORE_ID("write"));
    Py_RETURN_NONE;
}

// _create_path(directory, filename, type, version_control=False): the
// normalised path of the file `filename` (with ".vNN" when versioned) and
// the extension `type` in lower case, in `directory`.
PyObject* Export_create_path(PyObject* const* a) {
    Ref directory = Ref::borrow(a[0]);
    Ref filename = text_argument(a[1], "an export name");
    Ref type = text_argument(a[2], "an export format");
    assert_file_name(filename);
    Ref lower = text_argument(py::call_method(type, CORE_ID("lower")), "an export format in lower case");
    Ref dot = py::check(PyUnicode_Concat(CORE_ID("."), lower));
    auto path_of = [&](PyObject* name) {
        Ref joined = os_path_call(CORE_ID("join"), directory.get(), py::check(PyUnicode_Concat(name, dot)).get());
        return os_path_call(CORE_ID("normpath"), joined.get());
    };
    if (!py::truthy(a[3])) return path_of(filename).release();
    // The listing decides the number; the file system has the last word: an
    // entry that the listing missed, or that the file system takes for the
    // same name, moves the number on.
    Ref version = next_version(directory, filename, lower);
    Ref one = py::integer(1);
    for (;;) {
        Ref suffix = py::check(PyUnicode_Format(CORE_ID(".v%02d"), py::tuple(version.get())));
        Ref path = path_of(py::check(PyUnicode_Concat(filename, suffix)));
        if (!py::truthy(os_path_call(CORE_ID("lexists"), path.get()))) return path.release();
        version = py::check(PyNumber_Add(version, one));
    }
}

}  // namespace

const ClassDecl kExport{"_Export", nullptr, "Api component to handle export process.", {
    def("__init__", "api, operator, buffer, options=None", Export_init),
    def("start", "", Export_start),
    def("_get_directory", "", Export_get_directory),
    def("project", "directory", Export_project),
    def("_plan_project_queue", "", Export_plan_project_queue),
    def("selected", "directory", Export_selected),
    def("_plan_selection_queue", "", Export_plan_selection_queue),
    def("_perform", "planner, directory", Export_perform),
    def("_resolve_queue", "directory", Export_resolve_queue),
    static_def("_create_path", "directory, filename, type, version_control=False", Export_create_path),
}};

}  // namespace core::api
