// The text of a JSON file: the exact text of the interpreter's
// json.dumps(data, indent=2, ensure_ascii=False), made here for plain JSON
// data. With an indentation the json module encodes in pure Python, which
// makes large files (the statistics, with one object per record) slow to
// write. Data of any other kind (a dictionary or list subclass, a tuple, a
// key that is not text) is left to json.dumps, which then gives the text or
// the error. Nesting deeper than the thread's stack holds is refused with
// RecursionError, here or within json.dumps, and never handed on deeper.
#include "core/base/files.hpp"

#include "core/base/text.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace core::files {

using py::Ref;

namespace {

// The native stack that one level of nesting takes in the json module's
// encoders, with room to spare: the one in Python, which writes indented
// texts, resumes a generator per level, in a frame of the interpreter's own
// (about 420 bytes on 64-bit Linux); the one in C, which writes one-line
// texts while the json module has it, recurses in C (about 110 bytes).
// Beyond what these allow the reserve at the stack's far end is still free.
constexpr size_t kEncoderBytesPerLevel = 512;
constexpr size_t kCEncoderBytesPerLevel = 160;

constexpr const char* kNesting = " while encoding a JSON object";

// Python's float repr from the shortest digits that read back to the same
// double: fixed notation with at least one digit after the point while the
// decimal exponent lies from -4 to 16, the exponent form ("1e-05", "1.5e+16")
// beyond.
void append_float_repr(std::string& out, double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // "d[.ddd]e±xx": the digits, then the exponent of the first digit.
    char digits[32];
    int count = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    bool negative = false;
    if (p < end) ++p;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<size_t>(count - 1));
        }
        char tail[8];
        int n = std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
        out.append(tail, static_cast<size_t>(n));
    } else if (point <= 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits, static_cast<size_t>(count));
    } else if (point >= count) {
        out.append(digits, static_cast<size_t>(count));
        out.append(static_cast<size_t>(point - count), '0');
        out.append(".0");
    } else {
        out.append(digits, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits + point, static_cast<size_t>(count - point));
    }
}

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// One escaped character of a JSON text, as the json module writes it.
void append_escape(std::string& out, Py_UCS4 c) {
    switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            out.append(code, 6);
        }
    }
}

// ASCII output gathers in a byte buffer; a text with other characters goes
// to the interpreter's text writer, after what the buffer holds.
class Writer {
public:
    Writer() {
        _PyUnicodeWriter_Init(&w_);
        w_.overallocate = 1;
    }
    ~Writer() {
        if (!done_ && py::may_touch()) _PyUnicodeWriter_Dealloc(&w_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // False when the data holds a value that json.dumps must write.
    bool value(PyObject* o, int depth) {
        if (PyUnicode_Check(o)) return text(o);
        if (o == Py_None) return ascii("null");
        if (o == Py_True) return ascii("true");
        if (o == Py_False) return ascii("false");
        if (PyLong_Check(o)) return integer(o);
        if (PyFloat_Check(o)) return real(PyFloat_AS_DOUBLE(o));
        if (PyList_CheckExact(o)) {
            py::RecursionGuard level(kNesting);
            return array(o, depth);
        }
        if (PyDict_CheckExact(o)) {
            py::RecursionGuard level(kNesting);
            return object(o, depth);
        }
        return false;
    }

    // The characters of `s`, those for which `escaped` holds escaped.
    void with_escapes(PyObject* s, bool (*escaped)(Py_UCS4)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        flush();
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (!escaped(c)) continue;
            if (i > start) py::check(_PyUnicodeWriter_WriteSubstring(&w_, s, start, i));
            escape(c);
            flush();
            start = i + 1;
        }
        if (start == 0) {
            py::check(_PyUnicodeWriter_WriteStr(&w_, s));
        } else if (n > start) {
            py::check(_PyUnicodeWriter_WriteSubstring(&w_, s, start, n));
        }
    }

    Ref finish() {
        flush();
        done_ = true;
        return py::check(_PyUnicodeWriter_Finish(&w_));
    }

private:
    bool ascii(std::string_view s) {
        buf_.append(s);
        if (buf_.size() > kFlushAt) flush();
        return true;
    }

    void flush() {
        if (buf_.empty()) return;
        py::check(_PyUnicodeWriter_WriteASCIIString(&w_, buf_.data(), static_cast<Py_ssize_t>(buf_.size())));
        buf_.clear();
    }

    void newline(int level) {
        buf_.push_back('\n');
        buf_.append(2 * static_cast<size_t>(level), ' ');
    }

    // The values that hold no others are written out of line: the frames of
    // the levels of nesting stay small, and deep data reaches further down
    // the stack before RecursionError.

    // int.__repr__ of the value, as json writes every int.
    [[gnu::noinline]] bool integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) py::raise();
        if (!overflow) {
            char digits[32];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
            return ascii(std::string_view(digits, static_cast<size_t>(end - digits)));
        }
        Ref repr = py::check(PyLong_Type.tp_repr(o));
        flush();
        py::check(_PyUnicodeWriter_WriteStr(&w_, repr));
        return true;
    }

    // float.__repr__, and json's names for the values that JSON lacks.
    [[gnu::noinline]] bool real(double v) {
        if (Py_IS_NAN(v)) return ascii("NaN");
        if (Py_IS_INFINITY(v)) return ascii(v > 0 ? "Infinity" : "-Infinity");
        append_float_repr(buf_, v);
        return true;
    }

    static bool needs_escape(Py_UCS4 c) { return c < 0x20 || c == '"' || c == '\\' || is_surrogate(c); }

    void escape(Py_UCS4 c) { append_escape(buf_, c); }

    // A text in quotes, escaped as json escapes with ensure_ascii off: the
    // quote, the backslash and the control characters below U+0020; and a
    // surrogate, which UTF-8 cannot hold, as json escapes it with
    // ensure_ascii on.
    [[gnu::noinline]] bool text(PyObject* s) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        buf_.push_back('"');
        if (PyUnicode_IS_ASCII(s)) {
            const char* data = static_cast<const char*>(PyUnicode_DATA(s));
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (!needs_escape(static_cast<unsigned char>(data[i]))) continue;
                buf_.append(data + start, static_cast<size_t>(i - start));
                escape(static_cast<unsigned char>(data[i]));
                start = i + 1;
            }
            buf_.append(data + start, static_cast<size_t>(n - start));
        } else {
            with_escapes(s, needs_escape);
        }
        buf_.push_back('"');
        if (buf_.size() > kFlushAt) flush();
        return true;
    }

    bool array(PyObject* list, int depth) {
        if (PyList_GET_SIZE(list) == 0) return ascii("[]");
        buf_.push_back('[');
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            if (i) buf_.push_back(',');
            newline(depth + 1);
            if (!value(PyList_GET_ITEM(list, i), depth + 1)) return false;
        }
        newline(depth);
        return ascii("]");
    }

    bool object(PyObject* dict, int depth) {
        if (PyDict_GET_SIZE(dict) == 0) return ascii("{}");
        buf_.push_back('{');
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        bool first = true;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            if (!PyUnicode_Check(key)) return false;
            if (!first) buf_.push_back(',');
            first = false;
            newline(depth + 1);
            text(key);
            buf_.append(": ");
            if (!value(item, depth + 1)) return false;
        }
        newline(depth);
        return ascii("}");
    }

    static constexpr size_t kFlushAt = 1 << 16;

    _PyUnicodeWriter w_;
    std::string buf_;
    bool done_ = false;
};

// `text` with each surrogate in it escaped; `text` itself when it holds
// none. A surrogate stands only within the quotes of a JSON text.
Ref surrogates_escaped(PyObject* text) {
    if (!PyUnicode_Check(text) || PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return Ref::borrow(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t i = 0;
    while (i < n && !is_surrogate(PyUnicode_READ(kind, data, i))) ++i;
    if (i == n) return Ref::borrow(text);
    Writer writer;
    writer.with_escapes(text, is_surrogate);
    return writer.finish();
}

}  // namespace

Ref indented_json(PyObject* data) {
    Writer writer;
    if (!writer.value(data, 0)) return Ref();
    return writer.finish();
}

Ref dumped_json(PyObject* dumps, PyObject* data) {
    PyObject* const kwnames = CORE_NAMES("indent", "ensure_ascii");
    Ref two = py::integer(2);
    PyObject* argv[] = {nullptr, data, two, Py_False};
    py::StackBoundedCall bounded(kEncoderBytesPerLevel);
    Ref text = py::check(PyObject_Vectorcall(dumps, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return surrogates_escaped(text);
}

// The stack that a level of json.dumps(data) without an indentation takes:
// the C encoder's while the interpreter's own dumps has it to use; for the
// encoder in Python, or a host's dumps, the larger.
size_t one_line_bytes_per_level(PyObject* dumps) {
    if (!is_own_json_dumps(dumps)) return kEncoderBytesPerLevel;
    Ref encoder = py::getattr(global(CORE_ID("json")), CORE_ID("encoder"));
    Ref in_c = py::getattr(encoder, CORE_ID("c_make_encoder"));
    return in_c.get() == Py_None ? kEncoderBytesPerLevel : kCEncoderBytesPerLevel;
}

Ref request_text(PyObject* body) {
    py::call(mod::AssertJsonClean.get(), body);
    Ref dumps = py::getattr(global(CORE_ID("json")), CORE_ID("dumps"));
    PyObject* argv[] = {nullptr, body, Py_False};
    Ref text;
    {
        py::StackBoundedCall bounded(one_line_bytes_per_level(dumps));
        text = py::check(
            PyObject_Vectorcall(dumps, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, CORE_NAMES("ensure_ascii")));
    }
    // A surrogate (a name taken from a file name) is escaped as the files
    // escape it: UTF-8 cannot hold it, and the body must still be sent.
    return to_str(surrogates_escaped(text));
}

Ref encoded_text(PyObject* text) {
    return py::call_method(global(CORE_ID("codecs")), CORE_ID("encode"), text, global(CORE_ID("_ENCODING")));
}

}  // namespace core::files
