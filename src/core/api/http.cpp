// `Api._Http`: the exchange of projects and statistics with the shared
// server, through request and answer objects that the host plugin carries.
// A projects answer that differs from the last one handled is merged into
// the collection and the current project applied again; an answer whose
// handling failed is not remembered, so the same answer is tried again.
#include "core/api/api.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/paths.hpp"
#include "core/project/project.hpp"
#include "core/settings/settings.hpp"

namespace core::api {

using py::Ref;

namespace {

Ref projects_of(PyObject* self) { return member(self, CORE_ID("_api"), CORE_ID("project")); }

// ---------------------------------------------------------------------------
// The requests waiting for their answer

// The host may have several requests of both kinds in flight and hands over
// their answers in any order; no_response() does not say which request got
// none. The component counts the requests of each kind that it handed out
// and that still wait, and the missing answers whose kind it cannot tell
// yet: each of those belongs to one of the counted requests. More of them
// than projects requests counted means that some were for uploads, and
// the other way round; only then does the statistics store retire an
// upload for them. A missing answer that may be a projects request's
// retires no upload: the store keeps the records that upload carried rather
// than let another upload's accepted answer remove records that only the
// unanswered one carried. Counts hold nothing of the requests, so those the
// host never reports on cost nothing; they only keep later missing answers
// unsure, which keeps records.
struct Waiting {
    Py_ssize_t statistics = 0;
    Py_ssize_t projects = 0;
    Py_ssize_t unsure = 0;  // missing answers of a kind not known yet
};

PyObject* projects_kind() { return CORE_ID("projects"); }

// The component's counts, kept as `_waiting`, a tuple of three counts;
// false when it keeps none in that form.
bool read_counts(PyObject* self, Waiting& waiting) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_waiting"), &found) < 0) py::raise();
    Ref kept = Ref::steal(found);
    if (!kept || !PyTuple_CheckExact(kept.get()) || PyTuple_GET_SIZE(kept.get()) != 3) return false;
    Py_ssize_t counts[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* item = PyTuple_GET_ITEM(kept.get(), i);
        if (!PyLong_CheckExact(item)) return false;
        counts[i] = PyLong_AsSsize_t(item);
        if (counts[i] == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::raise();
            PyErr_Clear();
            return false;
        }
        if (counts[i] < 0 || counts[i] == PY_SSIZE_T_MAX) return false;
    }
    // Kept counts are settled: no more missing answers unsure than requests
    // of either kind.
    if (counts[2] > counts[0] || counts[2] > counts[1]) return false;
    waiting = {counts[0], counts[1], counts[2]};
    return true;
}

void write_waiting(PyObject* self, const Waiting& waiting) {
    Ref counts = py::check(Py_BuildValue("(nnn)", waiting.statistics, waiting.projects, waiting.unsure));
    py::setattr(self, CORE_ID("_waiting"), counts);
}

// `name` of `owner`, or null when it has none.
Ref lookup(PyObject* owner, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(owner, name, &found) < 0) py::raise();
    return Ref::steal(found);
}

// A count kept by Python code: a non-negative exact int, or -1.
Py_ssize_t count_of(PyObject* value) {
    if (!value || !PyLong_CheckExact(value)) return -1;
    const Py_ssize_t count = PyLong_AsSsize_t(value);
    if (count == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::raise();
        PyErr_Clear();
    }
    return count;
}

// The project collection of the Api and the number of requests it built,
// or a null collection when the Api holds none that counts them.
std::pair<Ref, Py_ssize_t> projects_built(PyObject* self) {
    Ref api = lookup(self, CORE_ID("_api"));
    Ref project = api ? lookup(api, CORE_ID("project")) : Ref();
    Ref collection = project ? lookup(project, CORE_ID("collection")) : Ref();
    if (!collection) return {Ref(), -1};
    const Py_ssize_t built = count_of(lookup(collection, CORE_ID("_requests_built")).get());
    if (built < 0) return {Ref(), -1};
    return {collection, built};
}

void remember_built(PyObject* self, PyObject* collection, Py_ssize_t built) {
    py::setattr(self, CORE_ID("_projects_built"), py::tuple(collection, py::integer(built).get()));
}

// The host may build projects requests from the collection itself, as a
// host that overrides projects_request() does: every request that the
// collection built since the component last looked (`_projects_built`, the
// collection and its count then) counts as waiting, so that a missing answer
// that may be one of theirs stays unsure. False when the collection keeps no
// count.
bool count_projects_built(PyObject* self, Waiting& waiting) {
    auto [collection, built] = projects_built(self);
    if (!collection) return false;
    Py_ssize_t seen = -1;
    Ref kept = lookup(self, CORE_ID("_projects_built"));
    if (kept && PyTuple_CheckExact(kept.get()) && PyTuple_GET_SIZE(kept.get()) == 2) {
        // A collection that took the place of the one looked at counts from
        // its first request.
        seen = PyTuple_GET_ITEM(kept.get(), 0) == collection.get() ? count_of(PyTuple_GET_ITEM(kept.get(), 1)) : 0;
    }
    if (seen >= 0 && built > seen) waiting.projects += std::min(built - seen, PY_SSIZE_T_MAX - 1 - waiting.projects);
    remember_built(self, collection, built);
    return true;
}

// The counts, with the projects requests built since the last look.
bool read_waiting(PyObject* self, Waiting& waiting) {
    if (!read_counts(self, waiting)) return false;
    count_projects_built(self, waiting);
    return true;
}

// The missing answers whose kind the counts tell: those that were for
// uploads and those that were for projects requests.
struct Settled {
    Py_ssize_t uploads = 0;
    Py_ssize_t projects = 0;
};

Settled settle(Waiting& waiting) {
    Settled settled;
    if (waiting.unsure > waiting.projects) {
        settled.uploads = waiting.unsure - waiting.projects;
        waiting.statistics -= settled.uploads;
        waiting.unsure -= settled.uploads;
    }
    if (waiting.unsure > waiting.statistics) {
        settled.projects = waiting.unsure - waiting.statistics;
        waiting.projects -= settled.projects;
        waiting.unsure -= settled.projects;
    }
    return settled;
}

// A missing answer whose kind is not known yet is kept with the number of
// uploads that the statistics store had built when it came: an upload it
// belongs to was built no later. `built` is -1 where that is not known.
struct Mark {
    Ref store;
    Py_ssize_t built = -1;
};

// The marks of the `unsure` missing answers, oldest first (`_unsure_marks`,
// each the store and its number); unknown marks where none are kept for them.
std::vector<Mark> read_marks(PyObject* self, Py_ssize_t unsure) {
    std::vector<Mark> marks(static_cast<size_t>(unsure));
    Ref kept = lookup(self, CORE_ID("_unsure_marks"));
    if (!kept || !PyList_CheckExact(kept.get()) || PyList_GET_SIZE(kept.get()) != unsure) return marks;
    for (Py_ssize_t i = 0; i < unsure; ++i) {
        PyObject* mark = PyList_GET_ITEM(kept.get(), i);
        if (!PyTuple_CheckExact(mark) || PyTuple_GET_SIZE(mark) != 2) continue;
        marks[i] = {Ref::borrow(PyTuple_GET_ITEM(mark, 0)), count_of(PyTuple_GET_ITEM(mark, 1))};
    }
    return marks;
}

void write_marks(PyObject* self, const std::vector<Mark>& marks) {
    Ref kept = py::check(PyList_New(0));
    for (const Mark& mark : marks)
        py::check(PyList_Append(kept, py::tuple(mark.store ? mark.store.get() : Py_None, py::integer(mark.built).get())));
    py::setattr(self, CORE_ID("_unsure_marks"), kept);
}

// The statistics store of the Api, or null.
Ref statistics_of(PyObject* self) {
    Ref api = lookup(self, CORE_ID("_api"));
    return api ? lookup(api, CORE_ID("statistics")) : Ref();
}

// The statistics store takes the missing answers of `marks` as its uploads'.
void uploads_unanswered(PyObject* self, const std::vector<Mark>& marks) {
    if (marks.empty()) return;
    Ref statistics = statistics_of(self);
    if (!statistics) return;
    for (const Mark& mark : marks)
        settings::request_unanswered(statistics, mark.store.get() == statistics.get() ? mark.built : -1);
}

// Settles what the counts tell of the missing answers kept unsure, `marks`
// before the counts changed, and writes the counts. Which of the unsure
// answers were the uploads' is not told apart either: those taken for the
// uploads' are the newest (an answer that came later may belong to more
// uploads, which keeps more records), those taken for projects requests the
// oldest.
void settle_unsure(PyObject* self, Waiting& waiting, std::vector<Mark> marks) {
    const Settled settled = settle(waiting);
    std::vector<Mark> uploads(marks.end() - settled.uploads, marks.end());
    marks.erase(marks.end() - settled.uploads, marks.end());
    marks.erase(marks.begin(), marks.begin() + settled.projects);
    write_waiting(self, waiting);
    write_marks(self, marks);
    uploads_unanswered(self, uploads);
}

void request_made(PyObject* self, PyObject* kind) {
    Waiting waiting;
    if (!read_counts(self, waiting)) return;
    // A projects request is counted from the collection's count when it
    // keeps one.
    const bool counted = count_projects_built(self, waiting);
    if (kind != projects_kind())
        ++waiting.statistics;
    else if (!counted)
        ++waiting.projects;
    write_waiting(self, waiting);
}

// An answer to a request of `kind` came.
void request_answered(PyObject* self, PyObject* kind) {
    Waiting waiting;
    if (!read_waiting(self, waiting)) return;
    Py_ssize_t& count = kind == projects_kind() ? waiting.projects : waiting.statistics;
    // An answer to a request the component did not hand out changes no
    // count; the projects requests built meanwhile are counted all the same.
    if (count > 0) --count;
    settle_unsure(self, waiting, read_marks(self, waiting.unsure));
}

PyObject* Http_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_api"), a[1]);
    py::setattr(a[0], CORE_ID("_last_projects"), Py_None);
    write_waiting(a[0], Waiting{});
    write_marks(a[0], {});
    // Requests the collection built before are none of this component's.
    auto [collection, built] = projects_built(a[0]);
    if (collection) remember_built(a[0], collection, built);
    Py_RETURN_NONE;
}

PyObject* Http_projects_request(PyObject* const* a) {
    // An idle host makes this request on its timer, on its main thread:
    // markers left behind when the share dropped out are left to the
    // module's own timer thread, since asking their folder here would hold
    // the host up for as long as a stalled share takes to answer.
    files::watch_left_markers();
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
    // not be read, or did not answer the merge's writes), stays new, and an
    // answer that the host hands over from one of the callbacks below is
    // handled after this one and stays the reference.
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
    request_made(a[0], CORE_ID("statistics"));
    return request.release();
}

// statistics_response(response): the store takes the answer; it empties
// itself when the settings say sent records are erased.
PyObject* Http_statistics_response(PyObject* const* a) {
    request_answered(a[0], CORE_ID("statistics"));
    Ref api = py::getattr(a[0], CORE_ID("_api"));
    Ref clear = member(py::getattr(api, CORE_ID("settings")), CORE_ID("server"), CORE_ID("erase_sent"));
    call_method_kw(py::getattr(api, CORE_ID("statistics")), CORE_ID("accept_http_response"), CORE_NAMES("clear"),
                   a[1], clear.get());
    Py_RETURN_NONE;
}

// no_response(): the host's transport got no answer to one of the requests
// still waiting. When the component knows of no waiting request (as when
// the host asked the store itself), the store retires one of its uploads as
// it does for a refused answer.
PyObject* Http_no_response(PyObject* const* a) {
    Waiting waiting;
    if (read_waiting(a[0], waiting) && (waiting.statistics > 0 || waiting.projects > 0)) {
        std::vector<Mark> marks = read_marks(a[0], waiting.unsure);
        Ref statistics = statistics_of(a[0]);
        marks.push_back({statistics, statistics ? settings::uploads_built(statistics) : -1});
        ++waiting.unsure;
        settle_unsure(a[0], waiting, std::move(marks));
    } else {
        uploads_unanswered(a[0], {Mark{}});
    }
    fire(py::getattr(a[0], CORE_ID("_api")), CORE_ID("http_no_response"));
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
