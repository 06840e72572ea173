#!/usr/bin/env python3
"""Groups source files into compile batches (see vabrix_batch_sources in CMakeLists.txt).

A batch compiles its members as one translation unit, so two members must not both define a name of their
own at namespace scope (an anonymous-namespace helper, a file-static, a local type), and no member may use a
name unqualified that another member defines so: inside one file's anonymous namespace, another's helper of
that name would hide the global function the file means. Such pairs are kept in different batches: each
file's own names and the names it uses are read from its text, and a file joins the first batch that has
room and no such pair with it. The reading is a plain scan of the text, not a compiler's: it may see a name
that is not there (a batch smaller than it could be), and a clash it misses shows as a compile error of the
batch, mended by a name of the file's own.

    batch-plan.py [--in-order] <folder> <size> <root> <file>...

With --in-order the files are taken in order, <size> to a batch, names unread: for files that are known to
share a build unit well (the tests, whose helpers have names of their own).

writes <folder>/batch_<n>.cpp (only where its text changes, so a new configure rebuilds nothing) and
prints the path of each. A batch includes its members by their path under <root>, so its text, and with it
the compiler cache's key, is the same in every checkout.

Every file names its log tag `kTag`; a batch gives each member's its own spelling through the preprocessor
(no header uses the name), rather than keeping all those files apart.
"""
import os
import re
import sys

RENAMED = 'kTag'


def strip(text):
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'//[^\n]*', '', text)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])*'", "''", text)
    return text


def top_statements(body):
    """The statements and block heads at the outermost level of a namespace body."""
    depth, buf, out = 0, [], []
    for ch in body:
        if ch == '{':
            if depth == 0:
                out.append(''.join(buf))
                buf = []
            depth += 1
        elif ch == '}':
            depth -= 1
            if depth == 0:
                buf = []
        elif depth == 0:
            buf.append(ch)
            if ch == ';':
                out.append(''.join(buf))
                buf = []
    return out


NOT_NAMES = {'operator', 'return', 'if', 'while', 'for', 'switch', 'sizeof', 'decltype', 'alignas', 'noexcept',
             'const', 'constexpr', 'override', 'final', 'static_assert'}


def declared(statement):
    s = re.sub(r'^\s*(template\s*<[^{;]*?>\s*)?', '', statement).strip()
    if not s or s.startswith('using namespace') or s.startswith('#'):
        return None
    m = re.match(r'(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)', s)
    if m:
        return m.group(1)
    m = re.match(r'using\s+(\w+)\s*=', s)
    if m:
        return m.group(1)
    m = re.search(r'(?:operator\s*\S+|(\w+))\s*(?:\[[^\]]*\])*\s*(?:=|\(|\{|;)', s)
    if m and m.group(1) and m.group(1) not in NOT_NAMES:
        return m.group(1)
    return None


def used_names(path):
    """Every word of the file that is not a member or a qualified name (after '.', '->' or '::')."""
    text = strip(open(path, encoding='utf-8', errors='replace').read())
    return set(re.findall(r'(?<![\w.>:])([A-Za-z_]\w*)', text))


def own_names(path):
    text = strip(open(path, encoding='utf-8', errors='replace').read())
    text = '\n'.join(line for line in text.split('\n') if not line.lstrip().startswith('#'))
    names = set()
    for m in re.finditer(r'\bnamespace\s*\{', text):
        depth, j = 1, m.end()
        while j < len(text) and depth:
            depth += {'{': 1, '}': -1}.get(text[j], 0)
            j += 1
        for st in top_statements(text[m.end():j - 1]):
            name = declared(st)
            if name:
                names.add(name)
    for m in re.finditer(r'^static\s+[^;{]*?\b(\w+)\s*(?:\[[^\]]*\])*\s*[(=;{]', text, flags=re.M):
        names.add(m.group(1))
    return names


def main():
    args = sys.argv[1:]
    in_order = args[0] == '--in-order'
    if in_order:
        args = args[1:]
    folder, size, root, files = args[0], int(args[1]), args[2], args[3:]
    batches = []  # (members, names they define, names they use)
    own = {}
    for path in sorted(files, key=lambda f: os.path.relpath(f, root)):
        if in_order:
            if not batches or len(batches[-1][0]) == size:
                batches.append(([], set(), set()))
            batches[-1][0].append(path)
            own[path] = set()
            continue
        own[path] = own_names(path)
        names = own[path] - {RENAMED}
        uses = used_names(path) - {RENAMED}
        for members, defined, used in batches:
            if len(members) < size and not (names & (defined | used)) and not (uses & defined):
                members.append(path)
                defined |= names
                used |= uses
                break
        else:
            batches.append(([path], set(names), set(uses)))
    os.makedirs(folder, exist_ok=True)
    for index, (members, _, _) in enumerate(batches):
        lines = []
        for n, path in enumerate(members):
            rel = os.path.relpath(path, root)
            if RENAMED in own[path]:
                lines += ['#define %s %s_%d' % (RENAMED, RENAMED, n), '#include "%s"' % rel, '#undef %s' % RENAMED]
            else:
                lines.append('#include "%s"' % rel)
        text = '\n'.join(lines) + '\n'
        batch = os.path.join(folder, 'batch_%d.cpp' % index)
        if not os.path.exists(batch) or open(batch).read() != text:
            with open(batch, 'w') as f:
                f.write(text)
        print(batch)
    # A batch left over from a plan with more batches would only confuse a reader of the folder.
    for name in os.listdir(folder):
        m = re.fullmatch(r'batch_(\d+)\.cpp', name)
        if m and int(m.group(1)) >= len(batches):
            os.remove(os.path.join(folder, name))


if __name__ == '__main__':
    main()
