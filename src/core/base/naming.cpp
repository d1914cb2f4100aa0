// `_Naming`: the rules for attribute names and the filters that clean names
// given by the user. Pattern tests go through the interpreter's `re` and the
// text steps through its `str`, so results are exactly the interpreter's.
#include "core/base/rules.hpp"
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <cstring>
#include <vector>

namespace core {

using py::Ref;

namespace {

// `_Str.decoded(value)`, looked up when it runs.
Ref decoded(PyObject* value) {
    return py::call(mod::StrDecoded.get(), value);
}

// The `re.match` that the module's `re` held when the naming rules were
// declared, when it was the pattern module's own function; kept for the life
// of the process.
PyObject* g_own_match = nullptr;

// The same for `re.escape`, with what it reads when it runs as it was then:
// its code, the table of escapes from its module (and the version that table
// had) and the builtin `isinstance`.
PyObject* g_own_escape = nullptr;
PyObject* g_escape_code = nullptr;
PyObject* g_escape_table = nullptr;
uint64_t g_escape_table_version = 0;
PyObject* g_isinstance = nullptr;

// The class of what the module's own `re.compile` makes, when it was the
// pattern module's own function at the import, and the flags of a text
// pattern compiled with none.
PyTypeObject* g_pattern_type = nullptr;
long g_text_pattern_flags = -1;

// The characters `re.escape` puts a backslash before.
constexpr char kEscaped[] = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";

uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// `re.escape`'s table as its module holds it, when it is a dictionary of
// exactly the escapes of `kEscaped` (a backslash before each).
PyObject* known_escape_table(PyObject* escape) {
    PyObject* table = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(escape), CORE_ID("_special_chars_map"));
    if (!table) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyDict_CheckExact(table)) return nullptr;
    // Keys and values of the exact types: a text that only claims to equal
    // an escape is not one.
    Py_ssize_t at = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(table, &at, &key, &value))
        if (!PyLong_CheckExact(key) || !PyUnicode_CheckExact(value)) return nullptr;
    Ref expected = py::check(PyDict_New());
    for (const char* c = kEscaped; *c; ++c) {
        Ref key = py::integer(static_cast<unsigned char>(*c));
        const char pair[] = {'\\', *c};
        Ref value = py::check(PyUnicode_FromStringAndSize(pair, 2));
        py::check(PyDict_SetItem(expected, key, value));
    }
    const int same = PyObject_RichCompareBool(table, expected, Py_EQ);
    if (same < 0) PyErr_Clear();
    return same > 0 ? table : nullptr;
}

// `name` as the code of `function` reads a global name: from its module
// first, then from its builtins (null, with no error, when neither holds it).
PyObject* global_of(PyObject* function, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(function), name);
    if (found || PyErr_Occurred()) return found;
    PyObject* builtins = reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
    return PyDict_Check(builtins) ? PyDict_GetItemWithError(builtins, name) : nullptr;
}

// What a name test matches its patterns with: the module's `re.match`, looked
// up when the test runs.
Ref pattern_match() {
    Ref re = global(CORE_ID("re"));
    return py::getattr(re, CORE_ID("match"));
}

// re.match(pattern, name) through `match`: true when it matched.
bool re_match(PyObject* match, PyObject* pattern, PyObject* name) {
    return py::truthy(py::call(match, pattern, name));
}

// While `match` is the module's own `re.match` and the name is a text, the
// answers of the fixed patterns below follow from the name's characters
// alone, and the tests read them directly instead of running the patterns:
// the same answers without the cost of the pattern engine.
bool reads_directly(PyObject* match, PyObject* name) {
    if (match != g_own_match || !PyUnicode_Check(name)) return false;
    if (PyUnicode_READY(name) < 0) py::raise();
    return true;
}

inline bool is_word_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "^[A-Za-z_0-9]+\Z" matches, and "^\d.*$" does not: one or more ASCII
// letters, digits and underscores (so the only digits are ASCII ones, and
// there is no line break for "$" to stop at), the first not a digit.
bool attribute_chars(PyObject* name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0) return false;
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!is_word_char(PyUnicode_READ(kind, data, i))) return false;
    const Py_UCS4 first = PyUnicode_READ(kind, data, 0);
    return !(first >= '0' && first <= '9');
}

// "^__.+": two underscores, then one more character that is not a line feed.
bool private_chars(PyObject* name) {
    if (PyUnicode_GET_LENGTH(name) < 3) return false;
    return PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
           PyUnicode_READ_CHAR(name, 2) != '\n';
}

// The whole name must be made of these characters: "\Z" ends the match at
// the end of the text only, where "$" would also accept a final line feed.
PyObject* Naming_is_attribute(PyObject* const* a) {
    Ref match = pattern_match();
    if (reads_directly(match, a[0])) return py::boolean(attribute_chars(a[0])).release();
    // Each pattern test looks `re.match` up anew, as written out in Python.
    bool ok = re_match(match, CORE_ID("^[A-Za-z_0-9]+\\Z"), a[0]) &&
              !re_match(pattern_match(), CORE_ID("^\\d.*$"), a[0]);
    return py::boolean(ok).release();
}

PyObject* Naming_is_private(PyObject* const* a) {
    Ref match = pattern_match();
    if (reads_directly(match, a[0])) return py::boolean(private_chars(a[0])).release();
    return py::boolean(re_match(match, CORE_ID("^__.+"), a[0])).release();
}

// The transliteration table of force_ascii: code point -> replacement.
PyObject* ascii_table() {
    struct Entry {
        long code;
        const char* text;
    };
    static const Entry entries[] = {
        {45, "_"},    {46, " "},    {95, " "},    {1072, "a"},  {1074, "b"},  {1075, "g"},  {1076, "d"},
        {1077, "e"},  {1079, "z"},  {1080, "i"},  {1081, "i"},  {1082, "k"},  {1083, "l"},  {1084, "m"},
        {1085, "n"},  {1086, "o"},  {1087, "p"},  {1088, "r"},  {1089, "s"},  {1090, "t"},  {1091, "u"},
        {1092, "f"},  {1094, "ts"}, {1095, "ch"}, {1096, "sh"}, {1097, "sh"}, {1099, "y"},  {1100, ""},
        {1103, "ia"}, {1105, "io"},
    };
    return CORE_CACHED([&]() -> PyObject* {
        Ref dict = py::check(PyDict_New());
        for (const Entry& e : entries) {
            Ref key = py::check(PyLong_FromLong(e.code));
            Ref value = py::str(e.text);
            py::check(PyDict_SetItem(dict, key, value));
        }
        return dict.release();
    }());
}

// force_ascii(name, title=False)
PyObject* Naming_force_ascii(PyObject* const* a) {
    Ref name = decoded(a[0]);
    name = py::call_method(name, CORE_ID("lower"));
    name = py::call_method(name, CORE_ID("strip"));
    name = py::call_method(name, CORE_ID("translate"), ascii_table());
    if (py::truthy(a[1])) name = py::call_method(name, CORE_ID("title"));
    name = py::call_method(name, CORE_ID("replace"), CORE_ID(" "), CORE_ID("_"));
    Ref re = global(CORE_ID("re"));
    Ref kept = py::call_method(re, CORE_ID("findall"), CORE_ID("[A-Za-z_0-9]"), name);
    Ref joined = py::check(PyUnicode_Join(CORE_ID(""), kept));
    return to_str(joined).release();
}

// One (first, last) pair of a range table, unpacked as `first, last = pair`.
struct Range {
    Ref first, last;
    long lo = 0, hi = 0;
    bool plain = false;  // both bounds are ints that fit a long
};

Range unpack_range(PyObject* pair) {
    Range r;
    unpack_pair(pair, r.first, r.last);
    if (PyLong_CheckExact(r.first.get()) && PyLong_CheckExact(r.last.get())) {
        int over_lo = 0, over_hi = 0;
        r.lo = PyLong_AsLongAndOverflow(r.first, &over_lo);
        r.hi = PyLong_AsLongAndOverflow(r.last, &over_hi);
        if (PyErr_Occurred()) py::raise();
        r.plain = !over_lo && !over_hi;
    }
    return r;
}

bool in_range(const Range& r, Py_UCS4 code) {
    const long c = static_cast<long>(code);
    if (r.plain) return r.lo <= c && c <= r.hi;
    Ref number = py::check(PyLong_FromLong(c));
    return py::check(PyObject_RichCompareBool(r.first, number, Py_LE)) &&
           py::check(PyObject_RichCompareBool(number, r.last, Py_LE));
}

// The ranges of `chars`, unpacked one at a time as the characters need them,
// and tested in their order.
class Ranges {
public:
    explicit Ranges(PyObject* chars) : source_(chars) {}

    bool contains(Py_UCS4 code) {
        if (!chars_) chars_ = py::check(PySequence_Tuple(source_));
        const Py_ssize_t n = PyTuple_GET_SIZE(chars_.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (static_cast<size_t>(i) == parsed_.size()) parsed_.push_back(unpack_range(PyTuple_GET_ITEM(chars_.get(), i)));
            if (in_range(parsed_[i], code)) return true;
        }
        return false;
    }

private:
    PyObject* source_;
    Ref chars_;
    std::vector<Range> parsed_;
};

// ord(item): the interpreter's own answer, errors included.
Py_UCS4 code_point(PyObject* item) {
    if (PyUnicode_Check(item) && PyUnicode_GET_LENGTH(item) == 1) return PyUnicode_READ_CHAR(item, 0);
    Ref number = py::call(global(CORE_ID("ord")), item);
    long code = PyLong_AsLong(number);
    if (code == -1 && PyErr_Occurred()) py::raise();
    return static_cast<Py_UCS4>(code);
}

// _char_filter(text, chars): the characters of `text` whose code point lies
// in at least one (first, last) pair of `chars`, both ends included.
PyObject* Naming_char_filter(PyObject* const* a) {
    Ref text = decoded(a[0]);
    Ranges ranges(a[1]);
    if (PyUnicode_Check(text.get())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
        const int kind = PyUnicode_KIND(text.get());
        const void* data = PyUnicode_DATA(text.get());
        std::vector<Py_UCS4> kept;
        kept.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (ranges.contains(c)) kept.push_back(c);
        }
        Ref joined = py::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
        return to_str(joined).release();
    }
    // Any other iterable of characters; joining refuses what is not text.
    Ref it = py::check(PyObject_GetIter(text));
    Ref kept = py::check(PyList_New(0));
    while (PyObject* next = PyIter_Next(it)) {
        Ref item = Ref::steal(next);
        if (ranges.contains(code_point(item))) py::check(PyList_Append(kept, item));
    }
    if (PyErr_Occurred()) py::raise();
    Ref joined = py::check(PyUnicode_Join(CORE_ID(""), kept));
    return to_str(joined).release();
}

PyObject* latin_ranges() {
    static PyObject* ranges = Py_BuildValue("((ll))", 32L, 126L);
    if (!ranges) py::raise();
    return ranges;
}

PyObject* en_ru_ranges() {
    static PyObject* ranges = Py_BuildValue("((ll)(ll)(ll)(ll))", 32L, 126L, 1025L, 1025L, 1040L, 1103L, 1105L, 1105L);
    if (!ranges) py::raise();
    return ranges;
}

// `_Naming._char_filter(text, ranges)`, looked up when it runs, so that a
// host override is used.
PyObject* char_filter(PyObject* text, PyObject* ranges) {
    return call_own(mod::NamingCharFilter, Naming_char_filter, text, ranges).release();
}

PyObject* Naming_latin_filter(PyObject* const* a) { return char_filter(a[0], latin_ranges()); }
PyObject* Naming_en_ru_filter(PyObject* const* a) { return char_filter(a[0], en_ru_ranges()); }

// strip(name, chars): `chars` trimmed from both ends of `name`.
PyObject* Naming_strip(PyObject* const* a) {
    Ref name = decoded(a[0]);
    Ref stripped = py::call_method(name, CORE_ID("strip"), a[1]);
    return to_str(stripped).release();
}

// space_filter(text): `_Naming.strip(text, " ")`, looked up when it runs.
PyObject* Naming_space_filter(PyObject* const* a) {
    return call_own(mod::NamingStrip, Naming_strip, a[0], CORE_ID(" ")).release();
}

// ghost_filter(text): every "ghost" removed in one left-to-right pass.
PyObject* Naming_ghost_filter(PyObject* const* a) {
    Ref text = decoded(a[0]);
    Ref ghost = decoded(mod::ConstantsSceneTypeGhost.get());
    Ref result = py::call_method(text, CORE_ID("replace"), ghost, CORE_ID(""));
    return to_str(result).release();
}

const ClassDecl kNaming{"_Naming", nullptr, nullptr, {
    static_def("is_attribute", "name", Naming_is_attribute),
    static_def("is_private", "name", Naming_is_private),
    static_def("force_ascii", "name, title=False", Naming_force_ascii),
    static_def("latin_filter", "text", Naming_latin_filter),
    static_def("en_ru_filter", "text", Naming_en_ru_filter),
    static_def("_char_filter", "text, chars", Naming_char_filter),
    static_def("space_filter", "text", Naming_space_filter),
    static_def("ghost_filter", "text", Naming_ghost_filter),
    static_def("strip", "name, chars", Naming_strip),
}};

}  // namespace

void declare_Naming() {
    declare_class(kNaming);
    Ref re = global(CORE_ID("re"));
    Ref match = py::getattr(re, CORE_ID("match"));
    // Only the pattern module's own function counts: one that host code put
    // in its place before the import is called like any replacement.
    const bool own = PyModule_Check(re.get()) && PyFunction_Check(match.get()) &&
                     PyFunction_GET_GLOBALS(match.get()) == PyModule_GetDict(re);
    PyObject* old = g_own_match;
    g_own_match = own ? match.release() : nullptr;
    Py_XDECREF(old);

    Ref compile = py::getattr(re, CORE_ID("compile"));
    if (!g_pattern_type && PyModule_Check(re.get()) && PyFunction_Check(compile.get()) &&
        PyFunction_GET_GLOBALS(compile.get()) == PyModule_GetDict(re)) {
        Ref empty = py::check(PyUnicode_New(0, 0));
        Ref pattern = py::call(compile, empty.get());
        PyTypeObject* type = Py_TYPE(pattern.get());
        Ref flags = py::getattr(pattern, CORE_ID("flags"));
        const long plain = PyLong_Check(flags.get()) ? PyLong_AsLong(flags) : -1;
        if (plain == -1 && PyErr_Occurred()) py::raise();
        // A class that Python code can neither change nor subclass.
        if ((type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && !(type->tp_flags & Py_TPFLAGS_BASETYPE) && plain >= 0) {
            g_pattern_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
            g_text_pattern_flags = plain;
        }
    }

    Ref escape = py::getattr(re, CORE_ID("escape"));
    PyObject* table = nullptr;
    if (PyModule_Check(re.get()) && PyFunction_Check(escape.get()) &&
        PyFunction_GET_GLOBALS(escape.get()) == PyModule_GetDict(re))
        table = known_escape_table(escape);
    // `isinstance` as the function reads it, when it is the interpreter's own
    // and its module shadows neither it nor `str`.
    PyObject* isinstance = table ? global_of(escape, CORE_ID("isinstance")) : nullptr;
    if (!isinstance && PyErr_Occurred()) py::raise();
    PyObject* str = table ? global_of(escape, CORE_ID("str")) : nullptr;
    if (!str && PyErr_Occurred()) py::raise();
    const bool builtin = isinstance && PyCFunction_Check(isinstance) &&
                         std::strcmp(reinterpret_cast<PyCFunctionObject*>(isinstance)->m_ml->ml_name, "isinstance") == 0 &&
                         str == reinterpret_cast<PyObject*>(&PyUnicode_Type);
    Py_CLEAR(g_own_escape);
    Py_CLEAR(g_escape_code);
    Py_CLEAR(g_escape_table);
    Py_CLEAR(g_isinstance);
    if (table && builtin) {
        g_own_escape = escape.release();
        g_escape_code = Py_NewRef(PyFunction_GET_CODE(g_own_escape));
        g_escape_table = Py_NewRef(table);
        g_escape_table_version = dict_version(table);
        g_isinstance = Py_NewRef(isinstance);
    }
}

bool is_own_naming_rules(PyObject* is_attribute, PyObject* is_private) {
    return is_impl(is_attribute, Naming_is_attribute) && is_impl(is_private, Naming_is_private);
}

bool is_own_pattern_match(PyObject* match) { return match == g_own_match; }

bool is_own_pattern_escape(PyObject* escape) {
    if (!g_own_escape || escape != g_own_escape || PyFunction_GET_CODE(escape) != g_escape_code) return false;
    // What it reads when it runs: still what the import saw, the table
    // unchanged since.
    PyObject* table = global_of(escape, CORE_ID("_special_chars_map"));
    if (!table && PyErr_Occurred()) py::raise();
    if (table != g_escape_table || dict_version(table) != g_escape_table_version) return false;
    PyObject* isinstance = global_of(escape, CORE_ID("isinstance"));
    if (!isinstance && PyErr_Occurred()) py::raise();
    PyObject* str = global_of(escape, CORE_ID("str"));
    if (!str && PyErr_Occurred()) py::raise();
    return isinstance == g_isinstance && str == reinterpret_cast<PyObject*>(&PyUnicode_Type);
}

bool is_pattern_object(PyObject* o) { return g_pattern_type && Py_IS_TYPE(o, g_pattern_type); }

bool is_text_pattern_as_written(PyObject* o) {
    if (!is_pattern_object(o)) return false;
    Ref flags = py::getattr(o, CORE_ID("flags"));
    const long value = PyLong_Check(flags.get()) ? PyLong_AsLong(flags) : -1;
    if (value == -1 && PyErr_Occurred()) py::raise();
    return value == g_text_pattern_flags;
}

bool escaped_by_pattern_module(Py_UCS4 c) { return c != 0 && c < 128 && std::strchr(kEscaped, static_cast<int>(c)); }

Ref naming_is_attribute(PyObject* name) { return call_own(mod::NamingIsAttribute, Naming_is_attribute, name); }
Ref naming_is_private(PyObject* name) { return call_own(mod::NamingIsPrivate, Naming_is_private, name); }

}  // namespace core
