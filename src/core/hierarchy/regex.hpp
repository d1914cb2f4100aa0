// A regular expression of the interpreter's `re` (used without flags) as the
// anchor engine applies it: to test the beginning of a name, or to cut a
// prefix or a suffix off a name. An expression that stands for plain text (a
// rule without classes or quantifiers once its usages are filled in) is
// tested and cut natively, with the very result `re` gives; any other is
// compiled once, on first use. A pattern of plain text and then one digit
// class (a name and its number) is tested natively too, while its compiled
// form is the pattern engine's own.
#pragma once

#include "core/hierarchy/anchor_text.hpp"

#include <string>
#include <unordered_map>

namespace core::hierarchy {

class Regex {
public:
    enum class Use {
        Match,   // re.match(pattern, name)
        Prefix,  // re.sub(pattern, "", name) for a pattern that begins with "^"
        Suffix,  // re.sub(pattern, "", name) for a pattern that ends with "$"
    };

    Regex() = default;
    Regex(Text pattern, Use use);

    // re.match(pattern, name) without a compiled pattern, for a pattern that
    // stands for plain text and a name that is a text: false, with nothing
    // answered, for any other.
    static bool match_plain(View pattern, PyObject* name, bool& matched);

    bool made() const { return made_; }
    // Compiles a pattern that is not plain text: a pattern that `re` refuses
    // raises here, when it is made.
    void prepare();
    bool match(PyObject* name);
    py::Ref cut(PyObject* text);

    PyObject* compiled() const { return compiled_.get(); }
    // How many answers of `match` are kept.
    size_t answers() const { return answers_.size(); }

private:
    py::Ref& compiled_pattern();
    static bool compiled_as_written(PyObject* compiled, PyObject* text);

    Text pattern_;
    Use use_ = Use::Match;
    bool made_ = false;
    bool literal_ = false;
    Text text_;  // the plain text a literal pattern stands for, or begins with
    // A pattern of plain text and then "\d", "\d+", "\d*" or "\d?": a
    // match needs the text and then `digits_` (1 or 0) decimal digits.
    bool then_digits_ = false;
    int digits_ = 0;
    py::Ref compiled_;
    // The answers of `match` for the texts tried so far, while `compiled_`
    // is a pattern of the interpreter's own kind; keyed by the texts' code
    // points in their storage form (kind, then data).
    std::unordered_map<std::string, bool> answers_;
};

}  // namespace core::hierarchy
