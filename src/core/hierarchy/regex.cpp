// Regular expressions of the anchor engine (see regex.hpp).
#include "core/hierarchy/regex.hpp"

#include "core/base/rules.hpp"
#include "core/runtime.hpp"

namespace core::hierarchy {

using py::Ref;

namespace {

// More texts than this tried on one pattern and its answers start over.
constexpr size_t kMaxAnswers = 256;

bool is_ascii_alnum(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// The text a pattern stands for when it holds no special character: every
// other character stands for itself, and a backslash before a character
// that is no ASCII letter or digit (as re.escape writes them) makes that
// character stand for itself. Braces count as special.
bool plain_text(View pattern, Text& text) {
    text.clear();
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char32_t c = pattern[i];
        switch (c) {
            case U'.': case U'^': case U'$': case U'*': case U'+': case U'?':
            case U'{': case U'}': case U'[': case U']': case U'|': case U'(': case U')':
                return false;
            case U'\\':
                if (i + 1 == pattern.size() || is_ascii_alnum(pattern[i + 1])) return false;
                text.push_back(pattern[++i]);
                break;
            default:
                text.push_back(c);
        }
    }
    return true;
}

// A pattern of plain text (as `plain_text` reads it) and then "\d", "\d+",
// "\d*" or "\d?" and nothing else: the text, and the least number of
// digits that a match at the beginning of a name needs (nothing follows the
// class, so that is all a match needs).
bool plain_then_digits(View pattern, Text& text, int& digits) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == U'\\' && i + 1 < pattern.size() && pattern[i + 1] == U'd') {
            const View rest = pattern.substr(i + 2);
            if (rest.size() > 1 || (rest.size() == 1 && rest[0] != U'+' && rest[0] != U'*' && rest[0] != U'?'))
                return false;
            digits = rest.empty() || rest[0] == U'+' ? 1 : 0;
            return plain_text(pattern.substr(0, i), text);
        }
        if (pattern[i] == U'\\') ++i;  // an escaped character of the text
    }
    return false;
}

// The code points of `text` from `at` on begin with `part`.
bool holds_at(PyObject* text, Py_ssize_t at, View part) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (at < 0 || at + static_cast<Py_ssize_t>(part.size()) > n) return false;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (size_t i = 0; i < part.size(); ++i)
        if (PyUnicode_READ(kind, data, at + static_cast<Py_ssize_t>(i)) != part[i]) return false;
    return true;
}

// What `re.sub` gives back when it cut nothing: the same text, as a plain str.
Ref unchanged(PyObject* text) {
    if (PyUnicode_CheckExact(text)) return Ref::borrow(text);
    return py::check(PyUnicode_FromObject(text));
}

}  // namespace

Regex::Regex(Text pattern, Use use) : pattern_(std::move(pattern)), use_(use), made_(true) {
    switch (use_) {
        case Use::Match:
            literal_ = plain_text(pattern_, text_);
            if (!literal_) then_digits_ = plain_then_digits(pattern_, text_, digits_);
            break;
        case Use::Prefix:
            literal_ = !pattern_.empty() && pattern_.front() == U'^' && plain_text(View(pattern_).substr(1), text_);
            break;
        case Use::Suffix:
            // With a line break in it, "$" could let the text be found twice.
            literal_ = !pattern_.empty() && pattern_.back() == U'$' &&
                       plain_text(View(pattern_).substr(0, pattern_.size() - 1), text_) &&
                       text_.find(U'\n') == Text::npos;
            break;
    }
}

Ref& Regex::compiled_pattern() {
    if (!compiled_) {
        Ref re = global(CORE_ID("re"));
        Ref text = py_text(pattern_);
        compiled_ = py::call_method(re, CORE_ID("compile"), text);
        // The digits are read directly only from a pattern compiled as
        // written: the very text, with no flag but the text patterns' own
        // (a replaced `compile` may give one that ignores case, or ASCII).
        if (then_digits_) then_digits_ = compiled_as_written(compiled_, text);
    }
    return compiled_;
}

void Regex::prepare() {
    if (!literal_) compiled_pattern();
}

bool Regex::compiled_as_written(PyObject* compiled, PyObject* text) {
    if (!is_text_pattern_as_written(compiled)) return false;
    Ref source = py::getattr(compiled, CORE_ID("pattern"));
    if (!PyUnicode_CheckExact(source.get()) || PyUnicode_Compare(source, text) != 0) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    return true;
}

bool Regex::match_plain(View pattern, PyObject* name, bool& matched) {
    if (!PyUnicode_Check(name)) return false;
    if (PyUnicode_READY(name) < 0) py::raise();
    thread_local Text text;
    if (!plain_text(pattern, text)) return false;
    matched = holds_at(name, 0, text);
    return true;
}

bool Regex::match(PyObject* name) {
    if (literal_ && PyUnicode_Check(name)) return holds_at(name, 0, text_);
    Ref& pattern = compiled_pattern();
    if (!PyUnicode_Check(name) || !is_pattern_object(pattern)) {
        Ref found = py::call_method(pattern, CORE_ID("match"), name);
        return found.get() != Py_None;
    }
    if (then_digits_) {
        if (PyUnicode_READY(name) < 0) py::raise();
        // "\d" of a text pattern is a decimal digit of any script.
        const auto k = static_cast<Py_ssize_t>(text_.size());
        if (!holds_at(name, 0, text_)) return false;
        return digits_ == 0 || (PyUnicode_GET_LENGTH(name) > k && Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(name, k)));
    }
    if (PyUnicode_READY(name) < 0) py::raise();
    // The pattern engine reads the code points alone: one answer per text.
    const int kind = PyUnicode_KIND(name);
    std::string key(1, static_cast<char>(kind));
    key.append(static_cast<const char*>(PyUnicode_DATA(name)), static_cast<size_t>(PyUnicode_GET_LENGTH(name)) * kind);
    auto known = answers_.find(key);
    if (known != answers_.end()) return known->second;
    Ref found = py::call_method(pattern, CORE_ID("match"), name);
    const bool answer = found.get() != Py_None;
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_.emplace(std::move(key), answer);
    return answer;
}

Ref Regex::cut(PyObject* text) {
    if (!literal_ || !PyUnicode_Check(text)) {
        Ref empty = py::check(PyUnicode_New(0, 0));
        return py::call_method(compiled_pattern(), CORE_ID("sub"), empty.get(), text);
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const auto k = static_cast<Py_ssize_t>(text_.size());
    if (use_ == Use::Prefix) {
        if (holds_at(text, 0, text_)) return py::check(PyUnicode_Substring(text, k, n));
        return unchanged(text);
    }
    // "$" matches at the end and before a line break that ends the text.
    if (holds_at(text, n - k, text_)) return py::check(PyUnicode_Substring(text, 0, n - k));
    if (n > 0 && PyUnicode_READ_CHAR(text, n - 1) == U'\n' && holds_at(text, n - 1 - k, text_)) {
        Ref head = py::check(PyUnicode_Substring(text, 0, n - 1 - k));
        Ref tail = py::check(PyUnicode_Substring(text, n - 1, n));
        return py::check(PyUnicode_Concat(head, tail));
    }
    return unchanged(text);
}

}  // namespace core::hierarchy
