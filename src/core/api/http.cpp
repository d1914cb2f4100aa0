// `Api._Http`: the exchange of projects and statistics with the shared
// server, through request and answer objects that the host plugin carries.
// A projects answer that differs from the last one handled is merged into
// the collection and the current project applied again; an answer whose
// handling failed is not remembered, so the same answer is tried again.
#include "core/api/api.hpp"

#include "core/paths.hpp"
#include "core/project/project.hpp"
#include "core/settings/settings.hpp"

namespace core::api {

using py::Ref;

namespace {

Ref projects_of(PyObject* self) { return member(self, CORE_ID("_api"), CORE_ID("project")); }

// ---------------------------------------------------------------------------
// The requests waiting for their answer

// The host sends its requests one at a time, in the order it asked for
// them, and hands over each answer or calls no_response(), which does not
// say which kind of request got none. The component keeps the kinds of the
// requests it handed out that still wait, oldest first, so that a missing
// answer goes to the request it belongs to: a projects request sent before a
// statistics upload takes its own missing answer. Requests that the host
// never reports on would pile up; beyond the first few, the oldest kinds are
// forgotten.
constexpr Py_ssize_t kMostWaiting = 32;

PyObject* projects_kind() { return CORE_ID("projects"); }
PyObject* statistics_kind() { return CORE_ID("statistics"); }

// The component's list of waiting kinds; null when it keeps none.
Ref waiting_kinds(PyObject* self) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_waiting"), &found) < 0) py::raise();
    Ref waiting = Ref::steal(found);
    if (!waiting || !PyList_CheckExact(waiting.get())) return Ref();
    return waiting;
}

void request_made(PyObject* self, PyObject* kind) {
    Ref waiting = waiting_kinds(self);
    if (!waiting) return;
    const Py_ssize_t beyond = PyList_GET_SIZE(waiting.get()) - (kMostWaiting - 1);
    if (beyond > 0) py::check(PyList_SetSlice(waiting, 0, beyond, nullptr));
    py::check(PyList_Append(waiting, kind));
}

// Takes the oldest waiting request of `kind`, or of any kind when `kind` is
// null, off the list: the kind taken, or null when none of it waits.
Ref request_answered(PyObject* self, PyObject* kind) {
    Ref waiting = waiting_kinds(self);
    if (!waiting) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(waiting.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(waiting.get(), i));
        if (kind && item.get() != kind) continue;
        py::check(PyList_SetSlice(waiting, i, i + 1, nullptr));
        return item;
    }
    return Ref();
}

PyObject* Http_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_api"), a[1]);
    py::setattr(a[0], CORE_ID("_last_projects"), Py_None);
    py::setattr(a[0], CORE_ID("_waiting"), py::check(PyList_New(0)));
    Py_RETURN_NONE;
}

PyObject* Http_projects_request(PyObject* const* a) {
    // An idle host makes this request on its timer: markers left behind
    // when the share dropped out go as soon as the share answers again.
    files::release_left_markers();
    Ref collection = py::getattr(projects_of(a[0]), CORE_ID("collection"));
    Ref request = py::call_method(collection, CORE_ID("create_http_request"));
    request_made(a[0], projects_kind());
    return request.release();
}

// projects_response(response)
PyObject* Http_projects_response(PyObject* const* a) {
    PyObject* self = a[0];
    request_answered(self, projects_kind());
    Ref answer = py::call(mod::ProjectCollectionHttpResponse.get(), a[1]);
    Ref last = py::getattr(self, CORE_ID("_last_projects"));
    const bool changed = last.get() == Py_None || py::truthy(py::check(PyObject_RichCompare(last, answer, Py_NE)));
    const bool merging = changed && py::truthy(py::getattr(answer, CORE_ID("accepted")));
    bool merged = false;
    if (merging) {
        Ref projects = projects_of(self);
        Ref collection = py::getattr(projects, CORE_ID("collection"));
        {
            const project::MergeWatch watch(collection);
            py::call_method(collection, CORE_ID("accept_http_response"), answer.get());
            merged = watch.merged();
        }
        if (merged) {
            Ref current = py::call_method(projects, CORE_ID("get_current"));
            py::call_method(projects, CORE_ID("load"), py::getattr(current, CORE_ID("filename")).get());
        }
    } else {
        // The collection counts every answer to its requests, those it does
        // not merge too, to know which request the next answer is for.
        project::answer_handled(py::getattr(projects_of(self), CORE_ID("collection")));
    }
    // Remembered once handled, before the host hears of it: an answer whose
    // merge failed, or that the collection did not merge (its folder could
    // not be read), stays new, and an answer that the host hands over from
    // one of the callbacks below is handled after this one and stays the
    // reference.
    if (merged || !merging) py::setattr(self, CORE_ID("_last_projects"), answer);
    Ref api = py::getattr(self, CORE_ID("_api"));
    if (merged) fire(api, CORE_ID("projects_synchronized"));
    fire(api, CORE_ID("projects_response_closed"));
    Py_RETURN_NONE;
}

// statistics_request(): the upload of the local statistics under the
// user name of the environment variable USERNAME ("" when unset).
PyObject* Http_statistics_request(PyObject* const* a) {
    Ref os = global(CORE_ID("os"));
    Ref username = py::call_method(os, CORE_ID("getenv"), CORE_ID("USERNAME"), CORE_ID(""));
    Ref statistics = member(a[0], CORE_ID("_api"), CORE_ID("statistics"));
    Ref request = py::call_method(statistics, CORE_ID("create_http_request"), username.get());
    request_made(a[0], statistics_kind());
    return request.release();
}

// statistics_response(response): the store takes the answer; it empties
// itself when the settings say sent records are erased.
PyObject* Http_statistics_response(PyObject* const* a) {
    request_answered(a[0], statistics_kind());
    Ref api = py::getattr(a[0], CORE_ID("_api"));
    Ref clear = member(py::getattr(api, CORE_ID("settings")), CORE_ID("server"), CORE_ID("erase_sent"));
    call_method_kw(py::getattr(api, CORE_ID("statistics")), CORE_ID("accept_http_response"), CORE_NAMES("clear"),
                   a[1], clear.get());
    Py_RETURN_NONE;
}

// no_response(): the host's transport got no answer to the oldest request
// still waiting. When that is a statistics upload (or the component knows of
// no waiting request, as when the host asked the store itself), the store
// retires one of its uploads as it does for a refused answer.
PyObject* Http_no_response(PyObject* const* a) {
    Ref api = py::getattr(a[0], CORE_ID("_api"));
    Ref kind = request_answered(a[0], nullptr);
    if (!kind || kind.get() == statistics_kind()) {
        PyObject* found = nullptr;
        if (_PyObject_LookupAttr(api, CORE_ID("statistics"), &found) < 0) py::raise();
        if (Ref statistics = Ref::steal(found)) settings::request_unanswered(statistics);
    }
    fire(api, CORE_ID("http_no_response"));
    Py_RETURN_NONE;
}

}  // namespace

const ClassDecl kHttp{"_Http", nullptr, "Api component to communicate with the shared server.", {
    def("__init__", "api", Http_init),
    def("projects_request", "", Http_projects_request),
    def("projects_response", "response", Http_projects_response),
    def("statistics_request", "", Http_statistics_request),
    def("statistics_response", "response", Http_statistics_response),
    def("no_response", "", Http_no_response),
}};

}  // namespace core::api
