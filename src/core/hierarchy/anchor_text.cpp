// Anchor syntax on code-point texts (see anchor_text.hpp).
#include "core/hierarchy/anchor_text.hpp"

namespace core::hierarchy {

// Copies the text into `Text` one code point at a time, whatever the interpreter's storage width.
// Anything that is not a text raises TypeError, naming the argument in `what`.
Text text_of(PyObject* value, const char* what) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a text, not %.100s", what, Py_TYPE(value)->tp_name);
        py::raise();
    }
    const Py_ssize_t size = PyUnicode_GET_LENGTH(value);
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    Text text(static_cast<size_t>(size), U'\0');
    for (Py_ssize_t i = 0; i < size; ++i) text[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return text;
}

py::Ref py_text(View text) {
    return py::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Example: "<a\n<b>" yields only "<b>", because the first "<" meets a line break before any ">".
// Since "<" does not stop the scan, "<<b>" yields "<<b>" as a whole.
std::vector<View> find_all(View text, bool unpacked) {
    std::vector<View> found;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != U'<') {
            ++i;
            continue;
        }
        // The shortest stretch up to a ">", which "." never crosses a line
        // break to reach; without one the search goes on after this "<".
        size_t j = i + 1;
        while (j < text.size() && text[j] != U'>' && text[j] != U'\n') ++j;
        if (j == text.size() || text[j] != U'>') {
            ++i;
            continue;
        }
        found.push_back(unpacked ? text.substr(i + 1, j - i - 1) : text.substr(i, j - i + 1));
        // Scanning resumes after the ">", so anchors found never overlap.
        i = j + 1;
    }
    return found;
}

// Counts every colon in the text. "<a:b>" is a definition, while "<a>" and "<a:b:c>" are not.
bool has_definition(View text) {
    size_t colons = 0;
    for (char32_t c : text)
        if (c == U':') ++colons;
    return colons == 1;
}

namespace {

// The messages follow the interpreter's own errors for unpacking into two names.
[[noreturn]] void raise_unpack(size_t parts) {
    if (parts < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zu)", parts);
    } else {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    py::raise();
}

}  // namespace

// Every angle bracket is removed, not only the outer pair, and the text is then split at its
// single colon.
std::pair<Text, Text> unpack_anchor(View anchor) {
    Text bare;
    bare.reserve(anchor.size());
    for (char32_t c : anchor)
        if (c != U'<' && c != U'>') bare.push_back(c);
    const size_t colon = bare.find(U':');
    if (colon == Text::npos) raise_unpack(1);
    if (bare.find(U':', colon + 1) != Text::npos) raise_unpack(3);
    Text usage;
    usage.reserve(colon + 2);
    usage.push_back(U'<');
    usage.append(bare, 0, colon);
    usage.push_back(U'>');
    return {std::move(usage), bare.substr(colon + 1)};
}

// Replaces non-overlapping occurrences from left to right. For example, "aaa" with "aa" replaced
// by "X" gives "Xa".
Text replace_all(View text, View part, View with) {
    Text out;
    if (part.empty()) {
        // As the interpreter does it: the replacement before every character
        // and at the end.
        for (char32_t c : text) {
            out.append(with);
            out.push_back(c);
        }
        out.append(with);
        return out;
    }
    size_t from = 0;
    for (size_t at = text.find(part); at != View::npos; at = text.find(part, from)) {
        out.append(text.substr(from, at - from));
        out.append(with);
        from = at + part.size();
    }
    out.append(text.substr(from));
    return out;
}

// Splits at the only occurrence. A separator that is missing or present twice raises the unpacking
// ValueError.
std::pair<View, View> split_two(View source, View separator) {
    if (separator.empty()) py::raise(PyExc_ValueError, "empty separator");
    const size_t first = source.find(separator);
    if (first == View::npos) raise_unpack(1);
    const size_t after = first + separator.size();
    if (source.find(separator, after) != View::npos) raise_unpack(3);
    return {source.substr(0, first), source.substr(after)};
}

// Keeps a trailing "$" only when the anchor ends `source`. With part "\d+$" and source "<n>_x",
// the text "_x" follows the anchor, so the result is "\d+".
Text merge_begins(View anchor, View part, View source) {
    if (part.empty() || part.back() != U'$') return Text(part);
    if (split_two(source, anchor).second.empty()) return Text(part);
    return Text(part.substr(0, part.size() - 1));
}

// The mirror of `merge_begins`: a leading "^" survives only when the anchor begins `source`.
Text merge_ends(View anchor, View part, View source) {
    if (part.empty() || part.front() != U'^') return Text(part);
    if (split_two(source, anchor).first.empty()) return Text(part);
    return Text(part.substr(1));
}

// Registrations apply in order, each to the expression as already rewritten by earlier ones.
// Within one registration the definition is replaced before the usage.
Text apply_anchors(View expression, const std::vector<Registered>& registered) {
    Text expr(expression);
    for (const Registered& r : registered) {
        if (contains(expr, r.definition)) {
            Text value = merge_ends(r.definition, merge_begins(r.definition, r.regex, expr), expr);
            expr = replace_all(expr, r.definition, value);
        }
        if (contains(expr, r.usage)) {
            Text value = merge_ends(r.usage, merge_begins(r.usage, r.regex, expr), expr);
            expr = replace_all(expr, r.usage, value);
        }
    }
    return expr;
}

std::vector<View> parent_parts(View path) {
    std::vector<View> parts;
    parent_parts_into(path, parts);
    return parts;
}

// Empty segments from repeated or edge separators are skipped. The last segment, which is the
// object's own name, is dropped. A path of segments a, b, c leaves a and b.
void parent_parts_into(View path, std::vector<View>& parts) {
    parts.clear();
    size_t from = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !is_path_separator(path[i])) continue;
        if (i > from) parts.push_back(path.substr(from, i - from));
        from = i + 1;
    }
    if (!parts.empty()) parts.pop_back();
}

// True when the parents of `scope` are a leading run of the parents of `path`. A scope with no
// parents therefore matches every path.
bool same_scope(View scope, View path) {
    const std::vector<View> own = parent_parts(scope);
    const std::vector<View> seen = parent_parts(path);
    if (seen.size() < own.size()) return false;
    for (size_t i = 0; i < own.size(); ++i)
        if (own[i] != seen[i]) return false;
    return true;
}

size_t shared_prefix(View a, View b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Returns the index just past the last separator, or 0 when there is none, so the whole path is
// the name.
size_t name_start(View path) {
    for (size_t i = path.size(); i > 0; --i)
        if (is_path_separator(path[i - 1])) return i;
    return 0;
}

}  // namespace core::hierarchy
