// `_Project.Settings.Rule.Tree`: the pattern tree of a project record. Each
// node stands for one rule of the record's rule list (the rule object itself)
// and holds the nodes expected below it; the root holds the top level. The
// stored form names rules by stamp, and loading binds each stamp to the first
// rule of the list that bears it, dropping what no rule answers.
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

namespace core::project {

using py::Ref;

namespace {

// Guards a recursive walk of the tree: a tree too deep, or one that leads
// back into itself, ends in RecursionError instead of exhausting the stack.
struct Depth : py::RecursionGuard {
    Depth() : py::RecursionGuard(" while walking a pattern tree") {}
};

Ref children_list(PyObject* node) { return list_attribute(node, CORE_ID("children"), "the children of a node"); }

PyObject* BaseNode_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("children"), py::check(PyList_New(0)));
    Py_RETURN_NONE;
}

// The text of each child, joined with line breaks: the root's text form.
PyObject* BaseNode_str(PyObject* const* a) {
    Ref children = children_of(a[0]);
    const Py_ssize_t n = PyTuple_GET_SIZE(children.get());
    Ref texts = py::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(texts.get(), i, py::check(PyObject_Str(PyTuple_GET_ITEM(children.get(), i))).release());
    return py::check(PyUnicode_Join(CORE_ID("\n"), texts)).release();
}

// clear(): each child clears its own subtree, then the children are taken
// out of this node's list (the same list object) from its end.
PyObject* BaseNode_clear(PyObject* const* a) {
    Ref children = children_of(a[0]);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children.get()); ++i)
        py::call_method(PyTuple_GET_ITEM(children.get(), i), CORE_ID("clear"));
    Ref list = children_list(a[0]);
    while (Py_ssize_t n = PyList_GET_SIZE(list.get())) py::check(PyList_SetSlice(list, n - 1, n, nullptr));
    Py_RETURN_NONE;
}

// The index of that very object in `list`, or -1.
Py_ssize_t index_of(PyObject* list, PyObject* item) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (PyList_GET_ITEM(list, i) == item) return i;
    return -1;
}

PyObject* BaseNode_append(PyObject* const* a) {
    Ref list = children_list(a[0]);
    if (index_of(list, a[1]) < 0) py::check(PyList_Append(list, a[1]));
    Py_RETURN_NONE;
}

PyObject* BaseNode_remove(PyObject* const* a) {
    Ref list = children_list(a[0]);
    const Py_ssize_t i = index_of(list, a[1]);
    if (i >= 0) py::check(PyList_SetSlice(list, i, i + 1, nullptr));
    Py_RETURN_NONE;
}

PyObject* BaseNode_create_node(PyObject* const* a) {
    return py::call(mod::ProjectSettingsRuleTreeNode.get(), a[0]).release();
}

// Node(rule, children=None): keeps a non-empty children list itself, so the
// caller's list and the node's stay one.
PyObject* Node_init(PyObject* const* a) {
    PyObject* self = a[0];
    call_own(mod::ProjectSettingsRuleTreeBaseNodeInit, BaseNode_init, self);
    py::setattr(self, CORE_ID("rule"), a[1]);
    if (py::truthy(a[2])) {
        py::setattr(self, CORE_ID("children"), a[2]);
    } else {
        py::setattr(self, CORE_ID("children"), py::check(PyList_New(0)));
    }
    Py_RETURN_NONE;
}

// The rule's name and a line break, then every non-empty line of the
// children's texts indented by two spaces.
PyObject* Node_str(PyObject* const* a) {
    Ref name = py::getattr(rule_of(a[0]), CORE_ID("name"));
    Ref children = children_of(a[0]);
    Ref lines = py::check(PyList_New(0));
    Ref indent = py::str("  ");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children.get()); ++i) {
        Ref text = py::check(PyObject_Str(PyTuple_GET_ITEM(children.get(), i)));
        Ref pieces = py::check(PyUnicode_Split(text, CORE_ID("\n"), -1));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(pieces.get()); ++j) {
            PyObject* piece = PyList_GET_ITEM(pieces.get(), j);
            if (PyUnicode_GET_LENGTH(piece) == 0) continue;
            py::check(PyList_Append(lines, py::check(PyUnicode_Concat(indent, piece))));
        }
    }
    Ref block = py::check(PyUnicode_Join(CORE_ID("\n"), lines));
    Ref head = py::check(PyObject_Str(name));
    return py::check(PyUnicode_FromFormat("%U\n%U", head.get(), block.get())).release();
}

PyObject* Root_is_empty(PyObject* const* a) {
    Ref children = py::getattr(a[0], CORE_ID("children"));
    return py::boolean(!py::truthy(children)).release();
}

// is_root(rule): a top-level node holds that very rule object.
PyObject* Root_is_root(PyObject* const* a) {
    Ref children = children_of(a[0]);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children.get()); ++i)
        if (rule_of(PyTuple_GET_ITEM(children.get(), i)).get() == a[1]) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

// The stored form of each node of `nodes`: {"stamp": ..., "children": [...]}.
Ref stored_nodes(PyObject* nodes) {
    Depth depth;
    const Py_ssize_t n = PyTuple_GET_SIZE(nodes);
    Ref out = py::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* node = PyTuple_GET_ITEM(nodes, i);
        Ref stored = py::check(PyDict_New());
        py::check(PyDict_SetItem(stored, CORE_ID("stamp"), py::getattr(rule_of(node), CORE_ID("stamp"))));
        py::check(PyDict_SetItem(stored, CORE_ID("children"), stored_nodes(children_of(node))));
        PyList_SET_ITEM(out.get(), i, stored.release());
    }
    return out;
}

PyObject* Root_data(PyObject* const* a) { return stored_nodes(children_of(a[0])).release(); }

// Finds the rule of a stored stamp as `rules.get(stamp)` does. While `get`
// is the list's own, text stamps are looked up in a table of the list's rules
// keyed by stamp (the first rule of each), made on first use, instead of a
// walk along the list for every node.
class RuleLookup {
public:
    explicit RuleLookup(PyObject* rules)
        : rules_(rules), get_(py::getattr(rules, CORE_ID("get"))), own_(is_own_method(get_, rules, List_get)) {}

    Ref find(PyObject* stamp) {
        if (own_ && PyUnicode_Check(stamp)) {
            if (!table_) build();
            if (table_.get() != Py_None) {
                PyObject* rule = PyDict_GetItemWithError(table_, stamp);
                if (!rule && PyErr_Occurred()) py::raise();
                return Ref::borrow(rule ? rule : Py_None);
            }
        }
        return py::call(get_, stamp);
    }

private:
    // The table, or None when a rule's stamp is not text and only the list's
    // own comparison can answer.
    void build() {
        Ref rules = snapshot(list_attribute(rules_, CORE_ID("_array"), "the rules of a rule list"));
        Ref table = py::check(PyDict_New());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rules.get()); ++i) {
            PyObject* rule = PyTuple_GET_ITEM(rules.get(), i);
            Ref stamp = py::getattr(rule, CORE_ID("stamp"));
            if (!PyUnicode_Check(stamp.get())) {
                table_ = Ref::borrow(Py_None);
                return;
            }
            if (!PyDict_SetDefault(table, stamp, rule)) py::raise();
        }
        table_ = table;
    }

    PyObject* rules_;
    Ref get_;  // the list's `get`, looked up once per load
    bool own_;
    Ref table_;
};

// The node of one stored entry with the nodes of its children, or an empty
// Ref (after one warning) when no rule bears its stamp.
Ref read_node(PyObject* entry, RuleLookup& rules, PyObject* node_class) {
    Depth depth;
    Ref rule = rules.find(get_key(entry, CORE_ID("stamp")));
    if (rule.get() == Py_None) {
        Ref warning = mod::LoggerWarning.get();
        py::call(warning, CORE_ID("Incompatible Hierarchy Settings"));
        return Ref();
    }
    Ref children = py::check(PyList_New(0));
    Ref stored = get_key(entry, CORE_ID("children"), py::check(PyList_New(0)));
    Ref it = py::check(PyObject_GetIter(stored));
    while (PyObject* next = PyIter_Next(it)) {
        Ref child = read_node(Ref::steal(next), rules, node_class);
        if (child) py::check(PyList_Append(children, child));
    }
    if (PyErr_Occurred()) py::raise();
    return py::call(node_class, rule, children);
}

}  // namespace

// load(data, rules): the top level becomes a new list of the nodes read from
// `data`; it replaces the former list only once every entry has been read.
PyObject* Root_load(PyObject* const* a) {
    Ref node_class = mod::ProjectSettingsRuleTreeNode.get();
    RuleLookup rules(a[2]);
    Ref nodes = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref node = read_node(Ref::steal(next), rules, node_class);
        if (node) py::check(PyList_Append(nodes, node));
    }
    if (PyErr_Occurred()) py::raise();
    py::setattr(a[0], CORE_ID("children"), nodes);
    Py_RETURN_NONE;
}

namespace {

const ClassDecl kBaseNode{"_Node", nullptr, nullptr, {
    def("__init__", "", BaseNode_init),
    def("__str__", "", BaseNode_str),
    def("clear", "", BaseNode_clear),
    def("append", "node", BaseNode_append),
    def("remove", "node", BaseNode_remove),
    static_def("create_node", "rule", BaseNode_create_node),
}};

const ClassDecl kNode{"Node", "_Node", nullptr, {
    def("__init__", "rule, children=None", Node_init),
    def("__str__", "", Node_str),
}};

const ClassDecl kRoot{"Root", "_Node", nullptr, {
    def("is_empty", "", Root_is_empty),
    def("is_root", "rule", Root_is_root),
    prop("data", Root_data),
    def("load", "data, rules", Root_load),
}};

}  // namespace

const ClassDecl kTree{"Tree", nullptr, nullptr, {
    nested(kBaseNode),
    nested(kNode),
    nested(kRoot),
}};

}  // namespace core::project
