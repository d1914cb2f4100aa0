// The text side of anchors in rule expressions: finding them, taking a
// definition apart, expanding definitions and usages into plain regular
// expressions, and the visibility of a capture from a path.
//
// Texts are held as code points (`Text`), so every length, position and
// comparison is the interpreter's own for its text type.
#pragma once

#include "core/py.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::hierarchy {

using Text = std::u32string;
using View = std::u32string_view;

// The code points of a text; TypeError naming `what` for anything else.
Text text_of(PyObject* value, const char* what);
py::Ref py_text(View text);

// The anchors of a text as re.findall gives them for "<.*?>" (brackets
// included) or, `unpacked`, for "<(.*?)>" (the text between the brackets).
std::vector<View> find_all(View text, bool unpacked);

// The text holds exactly one ":".
bool has_definition(View text);

// ("<name>", regex) of a definition; ValueError when the text does not hold
// exactly one ":" once its "<" and ">" are gone.
std::pair<Text, Text> unpack_anchor(View anchor);

inline bool contains(View text, View part) { return text.find(part) != View::npos; }
Text replace_all(View text, View part, View with);

// `before, after = source.split(separator)`, with the interpreter's errors.
std::pair<View, View> split_two(View source, View separator);

// The regular expression of an anchor with its final "$" (merge_begins) or
// its first "^" (merge_ends) dropped where the anchor does not end (begin)
// the expression.
Text merge_begins(View anchor, View part, View source);
Text merge_ends(View anchor, View part, View source);

// One registered definition: its text, its usage and its regular expression.
struct Registered {
    Text definition;
    Text usage;
    Text regex;
};

// The expression with every registered definition and usage replaced by
// its regular expression, in registration order.
Text apply_anchors(View expression, const std::vector<Registered>& registered);

// The parent parts of a path: split at "|", "/" and "\", empty parts
// dropped, then the last part (the object's own name).
std::vector<View> parent_parts(View path);
// The same into `parts` (cleared first), so that a caller can keep its storage.
void parent_parts_into(View path, std::vector<View>& parts);

// A capture made at `scope` is visible from `path`.
bool same_scope(View scope, View path);

// Length of the common beginning of two texts.
size_t shared_prefix(View a, View b);

inline bool is_path_separator(char32_t c) { return c == U'|' || c == U'/' || c == U'\\'; }

// Index just past the last "|", "/" or "\" of a path (0 when it has none).
size_t name_start(View path);

}  // namespace core::hierarchy
