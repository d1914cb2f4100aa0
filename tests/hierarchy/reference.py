"""The layer search with anchors written plainly in Python, as the module's
own classes describe it: the anchor state as a dict of sets copied at every
step, and expressions rewritten and matched through `re` for every test.
Captured texts are inserted escaped ("<" and ">" too), as the module does
it. Of captures that share equally long beginnings with a path, the set's
iteration order decides.

Used as the reference of the tests and by the benchmark."""

import re


class PyState:
    def __init__(self):
        self.expressions = {}
        self._hash = 0

    def set(self, expressions):
        self.expressions = {k: set(v) for k, v in expressions.items()}
        self._hash = hash(tuple((k, tuple(sorted(v))) for k, v in self.expressions.items()))

    def clone(self):
        state = PyState()
        state.set(self.expressions)
        return state

    def apply(self, other):
        self.set(other.expressions)

    def __add__(self, other):
        total = {}
        for operand in (self, other):
            for key, captures in operand.expressions.items():
                total.setdefault(key, set()).update(captures)
        state = PyState()
        state.set(total)
        return state


def parent_parts(path):
    return [p for p in path.replace("\\", "|").replace("|", "/").split("/") if p][:-1]


def shared_symbols(a, b):
    n = 0
    for x, y in zip(a, b):
        if x != y:
            break
        n += 1
    return n


class PyAnchor:
    def __init__(self):
        self.state = PyState()

    @staticmethod
    def find(text):
        return [a for a in re.findall("<.*?>", text) if len(a.split(":")) == 2]

    @staticmethod
    def unpack(definition):
        name, regex = re.sub("(<+|>+)", "", definition).split(":")
        return "<{}>".format(name), regex

    @staticmethod
    def same_scope(scope, path):
        own, seen = parent_parts(scope), parent_parts(path)
        return len(seen) >= len(own) and all(a == b for a, b in zip(own, seen))

    def replace_anchors(self, expression, path):
        for definition, captures in self.state.expressions.items():
            usage = self.unpack(definition)[0]
            if captures:
                items = list(captures)
                order = sorted(range(len(items)), key=lambda i: shared_symbols(items[i][1], path))
                for i in reversed(order):
                    symbol, scope = items[i]
                    if usage in expression and symbol and self.same_scope(scope, path):
                        text = re.escape(symbol).replace("<", "\\<").replace(">", "\\>")
                        expression = expression.replace(usage, text)
            expression = expression.replace(usage, "")
        return expression

    @staticmethod
    def merge(anchor, part, source):
        if part.endswith("$"):
            before, after = source.split(anchor)
            if after:
                part = re.sub(r"\$$", "", part)
        if part.startswith("^"):
            before, after = source.split(anchor)
            if before:
                part = re.sub(r"^\^", "", part)
        return part

    def apply_anchors(self, expression):
        for definition in self.state.expressions:
            usage, regex = self.unpack(definition)
            for text in (definition, usage):
                if text in expression:
                    expression = expression.replace(text, self.merge(text, regex, expression))
        return expression

    def extract_anchors(self, expression, name, path):
        for definition, captures in self.state.expressions.items():
            if definition not in expression:
                continue
            start, end = expression.split(definition)
            symbol = name
            if start:
                start = self.apply_anchors(start)
                symbol = re.sub(start if start.startswith("^") else "^" + start, "", symbol)
            if end:
                end = self.apply_anchors(end)
                symbol = re.sub(end if end.endswith("$") else end + "$", "", symbol)
            if symbol:
                captures.add((symbol, path))

    def match(self, expression, name, path):
        known = self.replace_anchors(expression, path)
        if not re.match(self.apply_anchors(known), name):
            return False
        self.extract_anchors(known, name, path)
        return True


class PySearch:
    def __init__(self, operator):
        self.operator = operator
        self.logic = PyAnchor()

    def scope_match(self, location, scope):
        rule = scope.rule
        if rule.types and location.type not in rule.types:
            return False
        if not scope.children and location.children:
            return False
        return self.logic.match(rule.regex, location.name, location.path)

    def layer(self, roots, scopes, exact=True):
        live = self.logic.state
        pool = self.operator.get_locations(roots)
        backup = live.clone()
        shared = live.clone()
        guess = {}
        for scope in scopes:
            low, high = scope.rule.range.minimum, scope.rule.range.maximum
            taken = []
            for location in pool:
                if not self.scope_match(location, scope):
                    continue
                if len(taken) + 1 > high:
                    break
                taken.append(location)
                shared = shared + live.clone()
            if len(taken) < low:
                live.apply(backup)
                break
            guess[scope] = taken
            live.apply(shared)
            for location in taken:
                pool.remove(location)
        counts = [len(guess.get(s, ())) for s in scopes]
        wrong = any(n not in set(range(s.rule.range.minimum, s.rule.range.maximum + 1)) for n, s in zip(counts, scopes))
        if wrong or (exact and pool):
            live.apply(backup)
            return [], pool
        return [(location, scope) for scope in scopes for location in guess[scope]], pool


class PyHierarchy:
    def __init__(self, operator, top):
        self.operator = operator
        self.search = PySearch(operator)
        self.top = top

    def find_anchors(self):
        table = {}
        pending = list(reversed(self.top))
        while pending:
            scope = pending.pop()
            for definition in PyAnchor.find(scope.rule.regex):
                table[definition] = set()
            pending.extend(reversed(scope.children))
        self.search.logic.state.expressions = table

    def match(self, roots, scopes):
        responses, pool = self.search.layer(roots, scopes)
        if not responses:
            optional = all(s.rule.range.minimum <= 0 <= s.rule.range.maximum for s in scopes)
            return optional and not self.operator.get_locations(roots)
        for location, scope in responses:
            if not location.children and not scope.children:
                continue
            if not self.match(location.children, scope.children):
                return False
        return True

    def is_valid(self, roots):
        self.find_anchors()
        return self.match(roots, self.top)
