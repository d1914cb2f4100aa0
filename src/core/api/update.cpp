// `UpdateTracker`: asks the tool's web service, over HTTPS, for the newest
// released version and tells whether it is above the running one. The
// connection always verifies the server's certificate and host name with a
// context of its own (the process-wide default is never touched) and gives
// up after a fixed time-out; any failure is the ordinary "could not check".
#include "core/api/api.hpp"
#include "core/base/support.hpp"
#include "core/declarations.hpp"
#include "core/paths.hpp"

#include <cstring>
#include <string_view>

namespace core {

using py::Ref;

namespace {

// Seconds the exchange may wait for the web service at any one step.
constexpr double kTimeout = 10.0;

PyObject* Tracker_clean_version(PyObject* const* a);
PyObject* Tracker_is_version(PyObject* const* a);
PyObject* Tracker_is_above_version(PyObject* const* a);
PyObject* Tracker_handle_version(PyObject* const* a);
PyObject* Tracker_get_version_response(PyObject* const* a);

// text.split("."), which must give a list; a copy of its own.
Ref dot_parts(PyObject* text) {
    Ref parts = py::call_method(text, CORE_ID("split"), CORE_ID("."));
    if (!PyList_Check(parts.get())) {
        PyErr_Format(PyExc_TypeError, "a version must split into a list of parts, not '%.200s'",
                     Py_TYPE(parts.get())->tp_name);
        py::raise();
    }
    return py::check(PyList_GetSlice(parts, 0, PyList_GET_SIZE(parts.get())));
}

// The ASCII digits of a text part, or an empty view when it holds anything
// else (or nothing).
std::string_view ascii_digits(PyObject* part) {
    if (!PyUnicode_Check(part) || !PyUnicode_IS_ASCII(part)) return {};
    std::string_view text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(part)),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(part)));
    for (char c : text)
        if (c < '0' || c > '9') return {};
    return text;
}

// The interpreter's int(part), for parts that are not plain ASCII digits.
Ref as_integer(PyObject* part) {
    if (PyUnicode_Check(part)) return py::check(PyLong_FromUnicodeObject(part, 10));
    return py::check(PyNumber_Long(part));
}

// -1, 0 or 1 as the integer value of `lower` is below, equal to or above
// that of `upper`. Runs of ASCII digits compare as numbers without being
// converted, so a part of any length is compared and never refused.
int compare_parts(PyObject* lower, PyObject* upper) {
    std::string_view left = ascii_digits(lower);
    std::string_view right = ascii_digits(upper);
    if (!left.empty() && !right.empty()) {
        left.remove_prefix(std::min(left.find_first_not_of('0'), left.size()));
        right.remove_prefix(std::min(right.find_first_not_of('0'), right.size()));
        if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
        const int order = left.compare(right);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    Ref a = as_integer(lower);
    Ref b = as_integer(upper);
    if (py::check(PyObject_RichCompareBool(a, b, Py_EQ))) return 0;
    return py::check(PyObject_RichCompareBool(a, b, Py_LT)) ? -1 : 1;
}

PyObject* Tracker_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref settings = py::getattr(a[1], CORE_ID("settings"));
    py::setattr(self, CORE_ID("_urls"), py::getattr(settings, CORE_ID("urls")));
    Ref local = call_own_method(self, CORE_ID("_handle_version"), Tracker_handle_version, a[2]);
    py::setattr(self, CORE_ID("_local_version"), local);
    py::setattr(self, CORE_ID("_remote_version"), Py_None);
    py::setattr(self, CORE_ID("_accepted"), Py_True);
    Py_RETURN_NONE;
}

PyObject* Tracker_accepted(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_accepted")); }

PyObject* Tracker_version(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_remote_version")); }

// _handle_version(value): a tuple's elements as text joined with ".", any
// other value as it is, then completed to three parts.
PyObject* Tracker_handle_version(PyObject* const* a) {
    Ref text = Ref::borrow(a[1]);
    if (PyTuple_Check(a[1])) {
        Ref parts = py::check(PyList_New(0));
        Ref items = py::check(PySequence_Tuple(a[1]));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
            py::check(PyList_Append(parts, py::check(PyObject_Str(PyTuple_GET_ITEM(items.get(), i)))));
        text = py::check(PyUnicode_Join(CORE_ID("."), parts));
    }
    Ref clean = py::getattr(a[0], CORE_ID("_clean_version"));
    return call_own(clean.get(), Tracker_clean_version, text.get()).release();
}

// exist(): one check; true when the web service offers a version above the
// running one.
PyObject* Tracker_exist(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_remote_version"), Py_None);
    Ref remote = call_own_method(self, CORE_ID("_get_version_response"), Tracker_get_version_response);
    py::setattr(self, CORE_ID("_remote_version"), remote);
    if (remote.get() == Py_None || !py::truthy(remote)) Py_RETURN_FALSE;
    Ref local = py::getattr(self, CORE_ID("_local_version"));
    Ref above = py::getattr(self, CORE_ID("_is_above_version"));
    return call_own(above.get(), Tracker_is_above_version, local.get(), remote.get()).release();
}

// The verifying TLS context of one exchange: the interpreter's default
// purpose-built context (certificate and host name checked against the
// trusted authorities of the system), never the process-wide default.
Ref verifying_context() {
    Ref ssl = global(CORE_ID("ssl"));
    return py::call_method(ssl, CORE_ID("create_default_context"));
}

// The exchange itself: the version text of the answer's header, normalised,
// or None when the answer carries none.
Ref ask_version(PyObject* self, PyObject* urls, PyObject* host, Ref& connection) {
    Ref connection_type = global(CORE_ID("HTTPSConnection"));
    Ref context = verifying_context();
    Ref timeout = py::check(PyFloat_FromDouble(kTimeout));
    connection = api::call_kw(connection_type, CORE_NAMES("timeout", "context"), host, timeout.get(), context.get());
    Ref paths = py::getattr(urls, CORE_ID("path"));
    Ref latest = py::getattr(paths, CORE_ID("latest"));
    py::call_method(connection, CORE_ID("request"), CORE_ID("GET"), latest.get());
    Ref response = py::call_method(connection, CORE_ID("getresponse"));
    Ref empty = py::check(PyUnicode_FromString(""));
    Ref value = py::call_method(response, CORE_ID("getheader"), CORE_ID("Tarvo-Version"), empty.get());
    Ref is_version = py::getattr(self, CORE_ID("_is_version"));
    if (py::truthy(call_own(is_version.get(), Tracker_is_version, value.get()))) {
        Ref clean = py::getattr(self, CORE_ID("_clean_version"));
        return call_own(clean.get(), Tracker_clean_version, value.get());
    }
    py::call_method(response, CORE_ID("close"));
    return Ref::borrow(Py_None);
}

// Closes the connection of a finished exchange. After a failure a close
// that fails too changes nothing: the check has failed already.
void close_connection(PyObject* connection, bool after_failure) {
    if (!connection) return;
    PyObject* done = PyObject_CallMethodNoArgs(connection, CORE_ID("close"));
    if (done) {
        Py_DECREF(done);
        return;
    }
    if (!after_failure) py::raise();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
    PyErr_Clear();
}

// _get_version_response(): the exchange under one guard. Any failure of the
// `Exception` family (name resolution, connection, certificate, time-out,
// protocol) logs "Could not check version for update from {host}" at error
// level and answers None; an interrupt goes through.
PyObject* Tracker_get_version_response(PyObject* const* a) {
    PyObject* self = a[0];
    Ref urls, host, connection;
    try {
        urls = py::getattr(self, CORE_ID("_urls"));
        host = py::getattr(urls, CORE_ID("host"));
        Ref version = ask_version(self, urls, host, connection);
        close_connection(connection, false);
        return version.release();
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    }
    Ref failure = take_plain();
    close_connection(connection, true);
    if (!host) {
        // The host could not be read for the request: try once more for the
        // message; if that fails as well, its error goes on from the first.
        try {
            if (!urls) urls = py::getattr(self, CORE_ID("_urls"));
            host = py::getattr(urls, CORE_ID("host"));
        } catch (const py::Error&) {
            Ref second = take_exception();
            PyException_SetContext(second, failure.release());
            py::raise_instance(second);
        }
    }
    log_filled(mod::LoggerError, "Could not check version for update from {}", host);
    Py_RETURN_NONE;
}

// _is_version(string): text whose "."-separated parts are all non-empty runs
// of the ASCII digits 0 to 9.
PyObject* Tracker_is_version(PyObject* const* a) {
    PyObject* string = a[0];
    if (!is_text(string) || !PyUnicode_Check(string)) Py_RETURN_FALSE;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(string);
    const int kind = PyUnicode_KIND(string);
    const void* data = PyUnicode_DATA(string);
    bool part_has_digits = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '.') {
            if (!part_has_digits) Py_RETURN_FALSE;
            part_has_digits = false;
        } else if (c >= '0' && c <= '9') {
            part_has_digits = true;
        } else {
            Py_RETURN_FALSE;
        }
    }
    return py::boolean(part_has_digits).release();
}

// _clean_version(string): completed with "0" parts to at least three.
PyObject* Tracker_clean_version(PyObject* const* a) {
    Ref parts = dot_parts(a[0]);
    Ref zero = py::str("0");
    while (PyList_GET_SIZE(parts.get()) < 3) py::check(PyList_Append(parts, zero));
    return PyUnicode_Join(CORE_ID("."), parts);
}

// _is_above_version(lower, upper): the first differing pair of parts, taken
// from the left over the shorter list and compared as integers, decides.
PyObject* Tracker_is_above_version(PyObject* const* a) {
    Ref lower = dot_parts(a[0]);
    Ref upper = dot_parts(a[1]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lower.get()) && i < PyList_GET_SIZE(upper.get()); ++i) {
        Ref left = Ref::borrow(PyList_GET_ITEM(lower.get(), i));
        Ref right = Ref::borrow(PyList_GET_ITEM(upper.get(), i));
        const int order = compare_parts(left, right);
        if (order != 0) return py::boolean(order < 0).release();
    }
    Py_RETURN_FALSE;
}

const ClassDecl kUpdateTracker{"UpdateTracker", nullptr, nullptr, {
    def("__init__", "api, local_version", Tracker_init),
    prop("accepted", Tracker_accepted),
    def("_handle_version", "value", Tracker_handle_version),
    prop("version", Tracker_version),
    def("exist", "", Tracker_exist),
    def("_get_version_response", "", Tracker_get_version_response),
    static_def("_is_version", "string", Tracker_is_version),
    static_def("_clean_version", "string", Tracker_clean_version),
    static_def("_is_above_version", "lower, upper", Tracker_is_above_version),
}};

}  // namespace

void declare_UpdateTracker() { declare_class(kUpdateTracker); }

}  // namespace core
