// The sections of the settings file: workspace, export, server and checks.
// Each takes its members from the stored object, a default for each missing
// key, and gives them back in a fixed key order through `data`. The server
// section also tells the process where the shared server is ("TARVO-SERVER").
#include "core/settings/settings.hpp"

#include "core/base/support.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

namespace core::settings {

using py::Ref;

namespace {

// `cls(value)`, or null when it raises from the `Exception` family.
Ref built_from(PyObject* cls, PyObject* value) {
    try {
        return py::call(cls, value);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return Ref();
    }
}

// What is left of a stored list or object whose `cls` could not be built:
// the entries that build `cls` on their own, in order (a list entry only
// when its list keeps it), so that one damaged entry does not take the
// user's other entries with it. Null for a value of any other kind.
Ref sound_entries(PyObject* cls, PyObject* value) {
    if (PyDict_Check(value)) {
        Ref kept = py::check(PyDict_New());
        Ref items = py::check(PyDict_Items(value));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            Ref entry, stored;
            unpack_pair(PyList_GET_ITEM(items.get(), i), entry, stored);
            Ref alone = py::check(PyDict_New());
            py::check(PyDict_SetItem(alone, entry, stored));
            if (built_from(cls, alone)) py::check(PyDict_SetItem(kept, entry, stored));
        }
        return kept;
    }
    if (!PyList_Check(value)) return Ref();
    Ref kept = py::check(PyList_New(0));
    Ref items = py::check(PySequence_Tuple(value));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* stored = PyTuple_GET_ITEM(items.get(), i);
        Ref alone = py::check(PyList_New(0));
        py::check(PyList_Append(alone, stored));
        Ref built = built_from(cls, alone);
        if (built && py::truthy(built)) py::check(PyList_Append(kept, stored));
    }
    return kept;
}

}  // namespace

Ref build_section(const Path& cls, PyObject* value, PyObject* key, bool object, Ref (*fallback)()) {
    Ref section_class = cls.get();
    const bool shaped = !object || PyDict_Check(value);
    if (shaped) {
        if (Ref built = built_from(section_class, value)) return built;
    }
    log_quietly(mod::LoggerWarning, fill(CORE_ID("Incompatible Settings Section - {}"), key));
    if (shaped) {
        if (Ref kept = sound_entries(section_class, value)) {
            if (Ref built = built_from(section_class, kept)) return built;
        }
    }
    return py::call(section_class, fallback());
}

PyObject* equal_by(PyObject* self, PyObject* other, const Path& cls, PyObject* attribute) {
    if (!py::check(PyObject_IsInstance(other, cls.get()))) Py_RETURN_FALSE;
    Ref theirs = py::getattr(other, attribute);
    Ref ours = py::getattr(self, attribute);
    return py::boolean(py::truthy(py::check(PyObject_RichCompare(theirs, ours, Py_EQ)))).release();
}

namespace {

Ref empty_dict() { return py::check(PyDict_New()); }
Ref empty_list() { return py::check(PyList_New(0)); }

// self.<name> = data.get(key, fallback) for each member, in order.
struct Field {
    PyObject* name;
    PyObject* key;
    Ref fallback;
};

void take_fields(PyObject* self, PyObject* data, std::initializer_list<Field> fields) {
    for (const Field& f : fields) py::setattr(self, f.name, get_or(data, f.key, f.fallback));
}

// {key: self.<name>} for each member, in order.
Ref give_fields(PyObject* self, std::initializer_list<std::pair<PyObject*, PyObject*>> fields) {
    Ref out = empty_dict();
    for (const auto& [key, name] : fields) py::check(PyDict_SetItem(out, key, py::getattr(self, name)));
    return out;
}

// ---------------------------------------------------------------------------
// _Settings.Workspace

PyObject* Workspace_init(PyObject* const* a) {
    take_fields(a[0], a[1], {
        {CORE_ID("project"), CORE_ID("project"), Ref::borrow(CORE_ID(""))},
        {CORE_ID("check_updates"), CORE_ID("check_updates"), py::boolean(false)},
    });
    Py_RETURN_NONE;
}

PyObject* Workspace_data(PyObject* const* a) {
    return give_fields(a[0], {
        {CORE_ID("project"), CORE_ID("project")},
        {CORE_ID("check_updates"), CORE_ID("check_updates")},
    }).release();
}

// ---------------------------------------------------------------------------
// _Settings.Export

PyObject* Export_init(PyObject* const* a) {
    take_fields(a[0], a[1], {
        {CORE_ID("mode"), CORE_ID("mode"), mod::ConstantsExportModeChoose.get()},
        {CORE_ID("directory"), CORE_ID("directory"), Ref::borrow(CORE_ID("~"))},
    });
    Py_RETURN_NONE;
}

PyObject* Export_data(PyObject* const* a) {
    return give_fields(a[0], {
        {CORE_ID("mode"), CORE_ID("mode")},
        {CORE_ID("directory"), CORE_ID("directory")},
    }).release();
}

// ---------------------------------------------------------------------------
// _Settings.Server

PyObject* Server_set_environment(PyObject* const* a) {
    PyObject* self = a[0];
    Ref address = fill(CORE_ID("{}:{}"), py::getattr(self, CORE_ID("_host")), py::getattr(self, CORE_ID("_port")));
    Ref environ = py::getattr(global(CORE_ID("os")), CORE_ID("environ"));
    py::check(PyObject_SetItem(environ, CORE_ID("TARVO-SERVER"), address));
    Py_RETURN_NONE;
}

PyObject* Server_init(PyObject* const* a) {
    PyObject* self = a[0];
    take_fields(self, a[1], {
        {CORE_ID("enabled"), CORE_ID("enabled"), py::boolean(false)},
        {CORE_ID("_host"), CORE_ID("host"), Ref::borrow(CORE_ID("localhost"))},
        {CORE_ID("_port"), CORE_ID("port"), py::integer(8080)},
        {CORE_ID("erase_sent"), CORE_ID("erase_sent"), py::boolean(false)},
    });
    call_own_method(self, CORE_ID("_set_environment"), Server_set_environment);
    Py_RETURN_NONE;
}

PyObject* Server_host(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_host")).release(); }
PyObject* Server_port(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_port")).release(); }

// The setters store the value as it is and export the address again.
PyObject* Server_set_host(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_host"), a[1]);
    call_own_method(a[0], CORE_ID("_set_environment"), Server_set_environment);
    Py_RETURN_NONE;
}

PyObject* Server_set_port(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_port"), a[1]);
    call_own_method(a[0], CORE_ID("_set_environment"), Server_set_environment);
    Py_RETURN_NONE;
}

PyObject* Server_data(PyObject* const* a) {
    return give_fields(a[0], {
        {CORE_ID("enabled"), CORE_ID("enabled")},
        {CORE_ID("host"), CORE_ID("host")},
        {CORE_ID("port"), CORE_ID("port")},
        {CORE_ID("erase_sent"), CORE_ID("erase_sent")},
    }).release();
}

// ---------------------------------------------------------------------------
// _Settings.Check.State
//
// A sub-record of the wrong shape ("list": null, "directories": [1]) falls
// back to its default alone: the other sub-records are still read.

PyObject* State_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    Ref directories = get_or(data, CORE_ID("directories"), empty_list());
    py::setattr(self, CORE_ID("directories"),
                build_section(mod::SettingsCheckDirectoryList, directories, CORE_ID("check.directories"), false,
                              empty_list));
    py::setattr(self, CORE_ID("mode"), get_or(data, CORE_ID("mode"), mod::ConstantsCheckModeSelection.get()));
    Ref table = get_or(data, CORE_ID("list"), empty_dict());
    py::setattr(self, CORE_ID("config"),
                build_section(mod::SettingsCheckConfig, table, CORE_ID("check.list"), false, empty_dict));
    Ref presets = get_or(data, CORE_ID("presets"), empty_dict());
    py::setattr(self, CORE_ID("presets"),
                build_section(mod::SettingsCheckPresets, presets, CORE_ID("check.presets"), false, empty_dict));
    Py_RETURN_NONE;
}

PyObject* State_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = empty_dict();
    auto put = [&](PyObject* key, PyObject* name, bool record) {
        Ref member = py::getattr(self, name);
        Ref value = record ? py::getattr(member, CORE_ID("data")) : member;
        py::check(PyDict_SetItem(out, key, value));
    };
    put(CORE_ID("directories"), CORE_ID("directories"), true);
    put(CORE_ID("mode"), CORE_ID("mode"), false);
    put(CORE_ID("list"), CORE_ID("config"), true);
    put(CORE_ID("presets"), CORE_ID("presets"), true);
    return out.release();
}

}  // namespace

const ClassDecl kWorkspace{"Workspace", nullptr, nullptr, {
    def("__init__", "data", Workspace_init),
    prop("data", Workspace_data),
}};

const ClassDecl kExport{"Export", nullptr, nullptr, {
    def("__init__", "data", Export_init),
    prop("data", Export_data),
}};

const ClassDecl kServer{"Server", nullptr, nullptr, {
    def("__init__", "data", Server_init),
    prop_set("host", Server_host, "name", Server_set_host),
    prop_set("port", Server_port, "number", Server_set_port),
    def("_set_environment", "", Server_set_environment),
    prop("data", Server_data),
}};

const ClassDecl kState{"State", nullptr, nullptr, {
    def("__init__", "data", State_init),
    prop("data", State_data),
}};

}  // namespace core::settings
