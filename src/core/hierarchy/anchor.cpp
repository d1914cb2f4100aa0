// `_Hierarchy.Anchor`: rule expressions extended by anchors. A definition
// `<name:regex>` stands for its expression and captures what the rest of the
// expression leaves of a matching name; a usage `<name>` stands for a text
// that the definition captured on an object visible from the one under test.
// Captured texts enter expressions escaped, so a name with "." or "(" in it,
// or with "<" and ">", matches itself and nothing else.
#include "core/hierarchy/engine.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

#include <algorithm>

namespace core::hierarchy {

using py::Ref;

namespace {

// Appends one interpreter text per view. The list holds its own references, so each temporary from
// `py_text` can be dropped right after it is appended.
Ref text_list(const std::vector<View>& texts) {
    Ref list = py::check(PyList_New(0));
    for (View t : texts) py::check(PyList_Append(list, py_text(t)));
    return list;
}


}  // namespace

// Keeps only bracketed anchors whose text has exactly one colon, which are the definitions. They
// are returned with their angle brackets.
PyObject* Anchor_find(PyObject* const* a) {
    const Text text = text_of(a[0], "text");
    std::vector<View> definitions;
    for (View anchor : find_all(text, false))
        if (has_definition(anchor)) definitions.push_back(anchor);
    return text_list(definitions).release();
}

// With a truthy second argument the brackets are stripped. For example, "<a:\d+>_<b>" gives
// "a:\d+" and "b" instead of "<a:\d+>" and "<b>".
PyObject* Anchor_findall(PyObject* const* a) {
    const Text text = text_of(a[0], "text");
    return text_list(find_all(text, py::truthy(a[1]))).release();
}

PyObject* Anchor_has_definition(PyObject* const* a) {
    const Text text = text_of(a[0], "text");
    return py::boolean(has_definition(text)).release();
}

namespace {

PyObject* Anchor_state(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_state")).release(); }

// Gives each instance its own fresh state object, stored before a Session is opened on the
// instance.
PyObject* Anchor_init(PyObject* const* a) {
    Ref state = py::call(mod::HierarchyAnchorState.get());
    py::setattr(a[0], CORE_ID("_state"), state);
    Session session(a[0]);
    Py_RETURN_NONE;
}

// The third argument is the path of the object under test.
PyObject* Anchor_replace_anchors(PyObject* const* a) {
    const Text expression = text_of(a[1], "expression");
    Session s(a[0]);
    return py_text(s.engine().replace(expression, a[2])).release();
}

PyObject* Anchor_same_scope(PyObject* const* a) {
    const Text scope = text_of(a[0], "scope");
    const Text path = text_of(a[1], "path");
    return py::boolean(same_scope(scope, path)).release();
}

PyObject* Anchor_apply_anchors(PyObject* const* a) {
    const Text expression = text_of(a[1], "expression");
    Session s(a[0]);
    return py_text(s.engine().apply(expression)).release();
}

// Takes the expression, the name and its path, and returns None. Its effect stays in the
// instance's state.
PyObject* Anchor_extract_anchors(PyObject* const* a) {
    const Text expression = text_of(a[1], "expression");
    Session s(a[0]);
    s.engine().extract(expression, a[2], a[3]);
    Py_RETURN_NONE;
}

// match(expression, name, path) through the anchor's own steps, for an
// anchor whose class replaced one of them.
bool match_by_steps(PyObject* self, PyObject* expression, PyObject* name, PyObject* path) {
    Ref known = call_own_method(self, CORE_ID("replace_anchors"), Anchor_replace_anchors, expression, path);
    Ref regex = call_own_method(self, CORE_ID("apply_anchors"), Anchor_apply_anchors, known);
    Ref re = global(CORE_ID("re"));
    Ref found = py::call_method(re, CORE_ID("match"), regex, name);
    if (found.get() == Py_None) return false;
    call_own_method(self, CORE_ID("extract_anchors"), Anchor_extract_anchors, known, name, path);
    return true;
}

// Returns the usage form and the regex. For example, "<id:\d+>" gives ("<id>", "\d+"); see
// `unpack_anchor` for the ValueError raised on a colon count other than one.
PyObject* Anchor_unpack_anchor(PyObject* const* a) {
    const Text anchor = text_of(a[0], "expression");
    auto [usage, regex] = unpack_anchor(anchor);
    return py::tuple(py_text(usage), py_text(regex)).release();
}

PyObject* Anchor_merge_begins(PyObject* const* a) {
    const Text anchor = text_of(a[0], "anchor");
    const Text part = text_of(a[1], "expr_part");
    const Text source = text_of(a[2], "expr_source");
    return py_text(merge_begins(anchor, part, source)).release();
}

PyObject* Anchor_merge_ends(PyObject* const* a) {
    const Text anchor = text_of(a[0], "anchor");
    const Text part = text_of(a[1], "expr_part");
    const Text source = text_of(a[2], "expr_source");
    return py_text(merge_ends(anchor, part, source)).release();
}

PyObject* Anchor_has_anchor(PyObject* const* a) {
    const Text expression = text_of(a[1], "expression");
    Session s(a[0]);
    return py::boolean(s.engine().has_anchor(expression)).release();
}

PyObject* Anchor_has_sub_anchor(PyObject* const* a) {
    const Text expression = text_of(a[1], "expression");
    Session s(a[0]);
    return py::boolean(s.engine().has_sub_anchor(expression)).release();
}

// How many elements two sequences share from their start; texts directly,
// anything else element by element with `!=`.
size_t shared_symbols(PyObject* source, PyObject* target) {
    if (PyUnicode_Check(source) && PyUnicode_Check(target)) {
        const Py_ssize_t n = std::min(PyUnicode_GET_LENGTH(source), PyUnicode_GET_LENGTH(target));
        const int ks = PyUnicode_KIND(source), kt = PyUnicode_KIND(target);
        const void* ds = PyUnicode_DATA(source);
        const void* dt = PyUnicode_DATA(target);
        Py_ssize_t i = 0;
        while (i < n && PyUnicode_READ(ks, ds, i) == PyUnicode_READ(kt, dt, i)) ++i;
        return static_cast<size_t>(i);
    }
    Ref left = py::check(PyObject_GetIter(source));
    Ref right = py::check(PyObject_GetIter(target));
    size_t count = 0;
    for (;;) {
        Ref a = Ref::steal(PyIter_Next(left));
        if (!a) break;
        Ref b = Ref::steal(PyIter_Next(right));
        if (!b) break;
        if (py::check(PyObject_RichCompareBool(a, b, Py_NE))) break;
        ++count;
    }
    // A null from `PyIter_Next` means either the end of the sequence or an error. Only a pending
    // error is raised here.
    if (PyErr_Occurred()) py::raise();
    return count;
}

PyObject* Anchor_count_shared_symbols(PyObject* const* a) {
    return PyLong_FromSize_t(shared_symbols(a[0], a[1]));
}

// The captures in the order usages try them: by the length of the beginning
// their path shares with `path`, longest first; of equal ones the later in
// `array` first.
PyObject* Anchor_get_scope_sorted(PyObject* const* a) {
    Ref items = py::check(PySequence_List(a[1]));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::vector<std::pair<size_t, Ref>> counted;
    counted.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref capture = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        Ref symbol, scope;
        unpack_pair(capture, symbol, scope);
        counted.emplace_back(shared_symbols(scope, a[0]), capture);
    }
    std::stable_sort(counted.begin(), counted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Ref sorted = py::check(PyList_New(0));
    for (auto it = counted.rbegin(); it != counted.rend(); ++it) py::check(PyList_Append(sorted, it->second));
    return sorted.release();
}

// True only when none of the three steps is replaced by the instance's class.
bool anchor_steps_are_own(PyObject* anchor) {
    return is_own_method(anchor, CORE_ID("replace_anchors"), Anchor_replace_anchors) &&
           is_own_method(anchor, CORE_ID("apply_anchors"), Anchor_apply_anchors) &&
           is_own_method(anchor, CORE_ID("extract_anchors"), Anchor_extract_anchors);
}

}  // namespace

// Adds `match` itself to the step check, so this is true only for an anchor whose four methods are
// all the built-in ones.
bool anchor_is_own(PyObject* anchor) {
    return is_own_method(anchor, CORE_ID("match"), Anchor_match) && anchor_steps_are_own(anchor);
}

// If any step is replaced, matching goes step by step through the instance's methods so the
// replacements take effect. Otherwise the engine does the whole match in one call.
PyObject* Anchor_match(PyObject* const* a) {
    PyObject* self = a[0];
    if (!anchor_steps_are_own(self)) return py::boolean(match_by_steps(self, a[1], a[2], a[3])).release();
    const Text expression = text_of(a[1], "expression");
    Session s(self);
    return py::boolean(s.engine().match(expression, a[2], a[3])).release();
}

// Entries made with `static_def` take no instance. Those made with `def` and `prop` receive the
// instance as their first argument.
const ClassDecl kAnchor{"Anchor", nullptr, "An extended logic for regular expression.", {
    static_def("find", "text", Anchor_find),
    static_def("findall", "text, unpacked=False", Anchor_findall),
    static_def("has_definition", "text", Anchor_has_definition),
    prop("state", Anchor_state),
    def("__init__", "", Anchor_init),
    def("replace_anchors", "expression, path", Anchor_replace_anchors),
    static_def("same_scope", "scope, path", Anchor_same_scope),
    def("match", "expression, name, path", Anchor_match),
    def("apply_anchors", "expression", Anchor_apply_anchors),
    static_def("unpack_anchor", "expression", Anchor_unpack_anchor),
    static_def("merge_begins", "anchor, expr_part, expr_source", Anchor_merge_begins),
    static_def("merge_ends", "anchor, expr_part, expr_source", Anchor_merge_ends),
    def("has_anchor", "expression", Anchor_has_anchor),
    def("has_sub_anchor", "expression", Anchor_has_sub_anchor),
    def("extract_anchors", "expression, name, path", Anchor_extract_anchors),
    static_def("get_scope_sorted", "path, array", Anchor_get_scope_sorted),
    static_def("count_shared_symbols", "source, target", Anchor_count_shared_symbols),
    nested(kState),
}};

}  // namespace core::hierarchy
