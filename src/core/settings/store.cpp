// `_Settings`: the settings store of one environment. It reads the settings
// file once, keeps its sections (check, export, workspace, server) as
// objects, and replaces the file with their content on `write()`. Neither
// reading nor writing raises: a damaged file is moved aside, a file of
// another version or a section of the wrong shape gives defaults, and a
// failed write leaves the old file as it was.
//
// The class also carries the name approval of the system's names.
#include "core/settings/settings.hpp"

#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/paths.hpp"

namespace core {

using py::Ref;

namespace {

using namespace settings;

// ---------------------------------------------------------------------------
// Name approval

// approved_name(text, none=False, method=Constants.Name.Filter.EN_RU)
PyObject* Settings_approved_name(PyObject* const* a) {
    PyObject* text = a[0];
    Ref method = to_str(a[2]);
    Ref filters = mod::ConstantsNameFilter.get();
    const std::pair<PyObject*, const Path*> choices[] = {
        {CORE_ID("LATIN"), &mod::NamingLatinFilter},
        {CORE_ID("EN_RU"), &mod::NamingEnRuFilter},
        {CORE_ID("SPACE"), &mod::NamingSpaceFilter},
        {CORE_ID("GHOST"), &mod::NamingGhostFilter},
    };
    for (const auto& [member, filter] : choices) {
        Ref value = py::getattr(filters, member);
        if (py::check(PyObject_RichCompareBool(method, value, Py_EQ))) return py::call(filter->get(), text).release();
    }
    if (py::truthy(a[1])) Py_RETURN_NONE;
    return to_str(text).release();
}

// is_approved(text, method=Constants.Name.Filter.EN_RU): whether the filter
// leaves the name as it is (under EMPTY: whether the name is not empty).
PyObject* Settings_is_approved(PyObject* const* a) {
    PyObject* text = a[0];
    PyObject* method = a[1];
    Ref empty = py::getattr(mod::ConstantsNameFilter.get(), CORE_ID("EMPTY"));
    if (py::check(PyObject_RichCompareBool(to_str(method), empty, Py_EQ))) return py::boolean(py::truthy(text)).release();
    Ref approved = call_own(mod::SettingsApprovedName, Settings_approved_name, text, Py_True, method);
    return py::boolean(py::truthy(py::check(PyObject_RichCompare(to_str(text), approved, Py_EQ)))).release();
}

// ---------------------------------------------------------------------------
// The store

PyObject* Settings_read(PyObject* const* a);

// "version", then each section's stored form, in the file's key order.
PyObject* Settings_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = py::check(PyDict_New());
    py::check(PyDict_SetItem(out, CORE_ID("version"), mod::SettingsVersion.get()));
    for (PyObject* key : {CORE_ID("check"), CORE_ID("export"), CORE_ID("workspace"), CORE_ID("server")})
        py::check(PyDict_SetItem(out, key, py::getattr(py::getattr(self, key), CORE_ID("data"))));
    return out.release();
}

Ref empty_dict() { return py::check(PyDict_New()); }

PyObject* Settings_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* environment = a[1];
    py::setattr(self, CORE_ID("_path"), py::call_method(environment, CORE_ID("get_settings_file")));
    Ref content = call_own_method(self, CORE_ID("_read"), Settings_read);
    ReadingFile reading(py::getattr(self, CORE_ID("_path")));
    const std::pair<PyObject*, const Path*> sections[] = {
        {CORE_ID("check"), &mod::SettingsCheckState},
        {CORE_ID("export"), &mod::SettingsExport},
        {CORE_ID("workspace"), &mod::SettingsWorkspace},
        {CORE_ID("server"), &mod::SettingsServer},
    };
    for (const auto& [key, cls] : sections) {
        Ref stored = get_or(content, key, empty_dict());
        py::setattr(self, key, build_section(*cls, stored, key, true, empty_dict));
    }
    Ref target = py::getattr(environment, CORE_ID("target"));
    Ref scope = py::getattr(environment, CORE_ID("scope"));
    py::setattr(self, CORE_ID("urls"), py::call(mod::SettingsURLs.get(), target.get(), scope.get()));
    Py_RETURN_NONE;
}

// Whether `root` is an object of a newer format: its "version" is a number
// above the store's.
bool is_newer(PyObject* root) {
    if (!PyDict_Check(root)) return false;
    PyObject* version = PyDict_GetItemWithError(root, CORE_ID("version"));
    if (!version) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    Ref held = Ref::borrow(version);
    if (!PyLong_Check(version) && !PyFloat_Check(version)) return false;
    return py::check(PyObject_RichCompareBool(version, mod::SettingsVersion.get(), Py_GT)) != 0;
}

// _read(): the file's root object, or a new empty one when the file cannot
// be used. A damaged file is moved aside while this process still holds its
// turn, so a file that another process has rewritten meanwhile is never
// taken for the damaged one. A turn that does not come is waited for once
// more. A file that could not be read at all (its turn did not come, it
// could not be opened) marks the store `_unread`.
PyObject* Settings_read(PyObject* const* a) {
    PyObject* self = a[0];
    Ref path = py::getattr(self, CORE_ID("_path"));
    bool damaged = false;
    Ref root;
    try {
        const auto queue = [&] { return py::call(mod::FileJsonAccessQueue.get(), path.get()); };
        root = files::read_at_start(queue, [&] {
            damaged = true;
            log_quietly(mod::LoggerError, fill(CORE_ID("Read Corrupted Settings: {}"), path.get()));
            py::call(mod::FileMoveCorrupted.get(), path.get());
        });
    } catch (const py::Error&) {
        if (damaged && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
        } else {
            // A file nested too deep to read is as good as damaged: the
            // next write's turn puts it aside.
            bool deep = false;
            if (PyErr_ExceptionMatches(PyExc_RecursionError))
                while_failing([&] { deep = files::nested_too_deep(path); });
            if (!log_caught_exception()) throw;
            if (!deep) py::setattr(self, CORE_ID("_unread"), Py_True);
        }
        return PyDict_New();
    }
    if (!PyDict_Check(root.get())) {
        log_quietly(mod::LoggerWarning, CORE_ID("Incompatible Settings File"));
        return PyDict_New();
    }
    Ref zero = py::integer(0);
    Ref version = get_or(root, CORE_ID("version"), zero);
    if (!py::check(PyObject_RichCompareBool(version, mod::SettingsVersion.get(), Py_EQ))) {
        log_quietly(mod::LoggerWarning, fill(CORE_ID("Incompatible Settings Version - {}"), path.get()));
        // A newer tool's file holds what this one cannot: it is kept as a
        // file that could not be read.
        if (is_newer(root)) py::setattr(self, CORE_ID("_unread"), Py_True);
        return PyDict_New();
    }
    return root.release();
}

// A store that could not read its file holds defaults, not the user's
// settings: it never replaces a file that exists, until it has written one
// itself where there was none.
bool keeps_unread_file(PyObject* self, PyObject* path) {
    PyObject* unread = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_unread"), &unread) < 0) py::raise();
    if (!unread) return false;
    const bool marked = py::truthy(Ref::steal(unread));
    return marked && files::path_exists(path);
}

// write(): the new content is composed first; in the file's turn it is
// serialised whole before the file is replaced, so any failure leaves the
// old file as it was. A damaged file found in that turn is moved aside and
// replaced; a newer tool's file is kept. Failures are logged, never raised.
PyObject* Settings_write(PyObject* const* a) {
    PyObject* self = a[0];
    try {
        Ref path = py::getattr(self, CORE_ID("_path"));
        if (keeps_unread_file(self, path)) {
            log_quietly(mod::LoggerWarning, fill(CORE_ID("Unread Settings File Kept - {}"), path.get()));
            Py_RETURN_NONE;
        }
        Ref content = py::getattr(self, CORE_ID("data"));
        Ref queue = py::call(mod::FileJsonAccessQueue.get(), path.get());
        const auto put_aside = [&] {
            log_quietly(mod::LoggerError, fill(CORE_ID("Read Corrupted Settings: {}"), path.get()));
            files::move_aside(path);
        };
        bool kept = false;
        files::with_turn(queue, put_aside, true, [&](PyObject* current) {
            kept = is_newer(current);
            if (!kept) py::call(mod::FileJsonWrite.get(), path.get(), content.get());
        });
        if (kept) {
            log_quietly(mod::LoggerWarning, fill(CORE_ID("Incompatible Settings Version - {}"), path.get()));
            Py_RETURN_NONE;
        }
        // The file now holds what the store holds.
        if (keeps_unread_file(self, path)) py::setattr(self, CORE_ID("_unread"), Py_False);
    } catch (const py::Error&) {
        if (!log_caught_exception()) throw;
    }
    Py_RETURN_NONE;
}

const ClassDecl kSettings{"_Settings", nullptr, nullptr, {
    value("version", "4"),
    static_def("approved_name", "text, none=False, method=Constants.Name.Filter.EN_RU", Settings_approved_name),
    static_def("is_approved", "text, method=Constants.Name.Filter.EN_RU", Settings_is_approved),
    prop("data", Settings_data),
    def("__init__", "environment", Settings_init),
    def("_read", "", Settings_read),
    def("write", "", Settings_write),
    nested(kWorkspace),
    nested(kExport),
    nested(kURLs),
    nested(kServer),
    nested(kCheck),
}};

}  // namespace

void declare_Settings() { declare_class(kSettings); }

}  // namespace core
