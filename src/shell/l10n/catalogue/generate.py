#!/usr/bin/env python3
"""Turns the message catalogue (messages.json) into what the build compiles.

  <out>/ts/vabrix_<locale>.ts              one id-based Qt Linguist file per interface locale, every key
                                           present: a language without a text of its own gets the
                                           text it falls back to (Traditional -> Simplified -> English)
  <out>/include/shell/l10n/AppLocalizationsTexts.h  one C++ accessor per key, so a misspelt key does not compile

Arguments written {name} in the catalogue become Qt's %1, %2, ... in the order the key declares them,
which is what qsTrId(...).arg(...) in QML and AppLocalizations::format in C++ fill in.

The catalogue is checked before anything is written; a broken entry stops the build with its key named.
Files are rewritten only when their content changes, so an unchanged catalogue rebuilds nothing.
"""

import argparse
import json
import os
import re
import sys
from xml.sax.saxutils import escape

PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")
IDENTIFIER = re.compile(r"^[a-z][A-Za-z0-9]*$")
KINDS = ("all16", "enZh", "oneForAll")
ARG_TYPES = ("text", "int")
CHINESE = ("zh", "zh_TW")

# Key names that C++ reserves: their accessors take a trailing underscore.
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval",
    "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype",
    "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
    "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private", "protected", "public",
    "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw", "true",
    "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "wchar_t", "while", "xor", "xor_eq",
    # names the accessor class itself uses
    "self", "text", "format",
}

# The language attribute of each Linguist file (Simplified Chinese is zh_CN to Qt's tools).
TS_LANGUAGE = {"zh": "zh_CN", "zh_TW": "zh_TW"}


class CatalogueError(Exception):
    pass


def fallback_chain(locale):
    if locale == "en":
        return ["en"]
    if locale == "zh_TW":
        return ["zh_TW", "zh", "en"]
    return [locale, "en"]


def check(doc):
    languages = doc.get("languages")
    if not isinstance(languages, list) or "en" not in languages or not set(CHINESE) <= set(languages):
        raise CatalogueError("the language list must hold en, zh and zh_TW")
    if len(set(languages)) != len(languages):
        raise CatalogueError("the language list repeats a language")
    others = [l for l in languages if l not in ("en",) + CHINESE]
    seen = set()
    for entry in doc.get("messages", []):
        key = entry.get("key", "")
        where = "key '%s'" % key
        if not IDENTIFIER.match(key):
            raise CatalogueError("%s: a key is a lower-camel-case identifier" % where)
        if key in seen:
            raise CatalogueError("%s: listed twice" % where)
        seen.add(key)
        kind = entry.get("kind")
        if kind not in KINDS:
            raise CatalogueError("%s: kind must be one of %s" % (where, ", ".join(KINDS)))
        args = entry.get("args", [])
        names = [a.get("name") for a in args]
        if len(set(names)) != len(names) or any(a.get("type") not in ARG_TYPES for a in args):
            raise CatalogueError("%s: arguments need distinct names and a type of %s" % (where, ARG_TYPES))
        texts = entry.get("text", {})
        unknown = set(texts) - set(languages)
        if unknown:
            raise CatalogueError("%s: texts in unknown languages %s" % (where, sorted(unknown)))
        if not texts.get("en"):
            raise CatalogueError("%s: has no English text" % where)
        if kind == "all16":
            missing = [l for l in ["zh"] + others if not texts.get(l)]
            if missing:
                raise CatalogueError("%s: translated into every language but lacks %s" % (where, missing))
        elif kind == "enZh":
            if not texts.get("zh"):
                raise CatalogueError("%s: lacks its Chinese text" % where)
            stray = [l for l in others if l in texts]
            if stray:
                raise CatalogueError("%s: English-and-Chinese only, yet has texts in %s" % (where, stray))
        elif set(texts) != {"en"}:
            raise CatalogueError("%s: one text for all languages, so English only" % where)
        for lang, value in texts.items():
            if not isinstance(value, str) or value == "":
                raise CatalogueError("%s: empty %s text" % (where, lang))
            found = PLACEHOLDER.findall(value)
            if sorted(found) != sorted(names):
                raise CatalogueError("%s: the %s text has placeholders %s, the key declares %s"
                                     % (where, lang, found, names))
            if re.search(r"%[0-9]", value):
                raise CatalogueError("%s: the %s text holds a literal %%<digit>, which arg() would fill"
                                     % (where, lang))
    if not seen:
        raise CatalogueError("the catalogue holds no messages")
    return languages


def resolved_text(entry, locale):
    texts = entry["text"]
    for candidate in fallback_chain(locale):
        if candidate in texts:
            return texts[candidate]
    return texts["en"]


def to_qt_template(entry, value):
    index = {a["name"]: i + 1 for i, a in enumerate(entry.get("args", []))}
    return PLACEHOLDER.sub(lambda m: "%%%d" % index[m.group(1)], value)


def ts_file(doc, locale):
    lines = [
        '<?xml version="1.0" encoding="utf-8"?>',
        "<!DOCTYPE TS>",
        '<!-- Generated from messages.json; edit the catalogue, not this file. -->',
        '<TS version="2.1" language="%s" sourcelanguage="en">' % TS_LANGUAGE.get(locale, locale),
        "<context>",
        "    <name></name>",
    ]
    for entry in doc["messages"]:
        source = to_qt_template(entry, entry["text"]["en"])
        translation = to_qt_template(entry, resolved_text(entry, locale))
        lines += [
            '    <message id="%s">' % entry["key"],
            "        <source>%s</source>" % escape(source),
            "        <translation>%s</translation>" % escape(translation),
            "    </message>",
        ]
    lines += ["</context>", "</TS>", ""]
    return "\n".join(lines)


def cpp_string_comment(value):
    flat = value.replace("\\", "\\\\").replace("\n", "\\n").replace("*/", "* /")
    return flat if len(flat) <= 90 else flat[:87] + "..."


def header_file(doc):
    out = [
        "// Generated from messages.json by generate.py; edit the catalogue, not this file.",
        "#pragma once",
        "",
        "#include <QString>",
        "#include <QStringList>",
        "#include <QtGlobal>",
        "",
        "// One accessor per catalogue key; the catalogue class supplies text() and format().",
        "template <typename Catalogue>",
        "class AppLocalizationsTexts {",
        "public:",
    ]
    for entry in doc["messages"]:
        key = entry["key"]
        name = key + "_" if key in CPP_KEYWORDS else key
        out.append("    // %s" % cpp_string_comment(entry["text"]["en"]))
        args = entry.get("args", [])
        if not args:
            out.append('    QString %s() const { return self().text("%s"); }' % (name, key))
            continue
        params = ", ".join(("qint64 %s" if a["type"] == "int" else "const QString& %s") % a["name"]
                           for a in args)
        values = ", ".join(("QString::number(%s)" if a["type"] == "int" else "%s") % a["name"]
                           for a in args)
        out.append('    QString %s(%s) const { return self().format("%s", QStringList{%s}); }'
                   % (name, params, key, values))
    out += [
        "",
        "protected:",
        "    ~AppLocalizationsTexts() = default;",
        "",
        "private:",
        "    const Catalogue& self() const { return static_cast<const Catalogue&>(*this); }",
        "};",
        "",
    ]
    return "\n".join(out)


def write_if_changed(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(content)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    try:
        with open(opts.catalogue, encoding="utf-8") as f:
            doc = json.load(f)
        languages = check(doc)
    except (OSError, ValueError, CatalogueError) as e:
        print("message catalogue %s: %s" % (opts.catalogue, e), file=sys.stderr)
        return 1

    ts_dir = os.path.join(opts.out, "ts")
    wanted = set()
    for locale in languages:
        path = os.path.join(ts_dir, "vabrix_%s.ts" % locale)
        wanted.add(os.path.basename(path))
        write_if_changed(path, ts_file(doc, locale))
    if os.path.isdir(ts_dir):
        for stale in set(os.listdir(ts_dir)) - wanted:
            os.remove(os.path.join(ts_dir, stale))
    write_if_changed(os.path.join(opts.out, "include", "shell", "l10n", "AppLocalizationsTexts.h"), header_file(doc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
