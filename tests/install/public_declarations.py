#!/usr/bin/env python3
"""Writes a C++ program that references every function and variable the public headers
declare without defining, by its symbol, so that linking it against the library fails for
each one the library does not export.

The declarations come from the compiler (clang's AST of the headers), not from a list kept
by hand, so the program grows with the headers. Functions defined in a header (inline,
constexpr, defaulted or deleted), pure virtual ones, templates and members of class
templates need no symbol and are left out.

Usage: public_declarations.py CLANGXX INCLUDE_DIRECTORY[:MORE...] HEADER... > program.cpp
The headers are named relative to the first include directory; the others (generated
headers) are searched too.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

FUNCTION_KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl"}
SCOPE_KINDS = {"NamespaceDecl", "CXXRecordDecl", "LinkageSpecDecl"}
# Every name the headers declare outside a function or class contains this; the check
# below holds the headers to it, so that the AST filter misses nothing.
PREFIX = "lomvex"


def clang(clangxx, include, source, *options):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as unit:
        unit.write(source)
    try:
        searched = [option for directory in include.split(":") for option in ("-I", directory)]
        run = subprocess.run([clangxx, "-std=c++20", "-fsyntax-only", *searched, *options, unit.name],
                             capture_output=True, text=True)
    finally:
        os.unlink(unit.name)
    if run.returncode != 0:
        sys.exit("public_declarations: clang could not read the headers:\n" + run.stderr)
    return run.stdout


def top_level_names(clangxx, include, source):
    """The names of the namespaces, functions and variables declared at the top level."""
    lookups = clang(clangxx, include, source, "-Xclang", "-ast-dump-lookups")
    names, name = set(), None
    for line in lookups.splitlines():
        declared = re.match(r"^[|`]-DeclarationName '(.*)'$", line)
        if declared:
            name = declared.group(1)
            continue
        entry = re.match(r"^[| ] [|`]-(\w+) 0x[0-9a-f]+ ", line)
        if entry and name and entry.group(1) in ("Namespace", "Function", "FunctionTemplate", "Var"):
            names.add(name)
    return names


def json_values(text):
    decoder, at, values = json.JSONDecoder(), 0, []
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at >= len(text):
            return values
        value, at = decoder.raw_decode(text, at)
        values.append(value)


def has_body(node):
    return any(child.get("kind") == "CompoundStmt" for child in node.get("inner", []))


def walk(node, found, defined):
    kind = node.get("kind")
    if node.get("isImplicit"):
        return
    if kind in SCOPE_KINDS or kind == "FriendDecl":
        for child in node.get("inner", []):
            walk(child, found, defined)
        return
    mangled = node.get("mangledName")
    if kind in FUNCTION_KINDS:
        if not mangled:
            sys.exit("public_declarations: no symbol name for " + node.get("name", "?"))
        if has_body(node) or node.get("explicitlyDeleted") or node.get("explicitlyDefaulted") or node.get("constexpr"):
            defined.add(mangled)
        elif not node.get("pure"):
            found.setdefault(mangled, ("function", node.get("name")))
    elif kind == "VarDecl":
        if node.get("init") or node.get("inline") or node.get("constexpr"):
            defined.add(mangled)
        elif node.get("storageClass") in ("extern", "static") and mangled:
            found.setdefault(mangled, ("variable", node.get("name")))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    clangxx, include, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
    root = include.split(":")[0]
    relative = [os.path.relpath(os.path.abspath(h), os.path.abspath(root)) for h in headers]
    everything = "".join(f"#include <{name}>\n" for name in relative)

    # What the headers add at the top level, against what their own includes declare.
    outside = set()
    for header in headers:
        with open(header, encoding="utf-8") as text:
            outside.update(re.findall(r"^\s*#\s*include\s*<((?!lomvex/)[^>]+)>", text.read(), re.M))
    theirs = top_level_names(clangxx, include, "".join(f"#include <{name}>\n" for name in sorted(outside)))
    ours = top_level_names(clangxx, include, everything) - theirs
    stray = sorted(name for name in ours if PREFIX not in name.lower() and not name.startswith("__"))
    if stray:
        sys.exit("public_declarations: declared at the top level of a public header without '" + PREFIX +
                 "' in the name (put it in namespace lomvex): " + ", ".join(stray))

    found, defined = {}, set()
    dumped = clang(clangxx, include, everything, "-Xclang", "-ast-dump=json", "-Xclang", "-ast-dump-filter=" + PREFIX)
    for root in json_values(dumped):
        walk(root, found, defined)
    symbols = sorted((mangled, what) for mangled, (what, _) in found.items() if mangled not in defined)
    if not symbols:
        sys.exit("public_declarations: no declarations found in " + " ".join(headers))

    out = ["// Generated by public_declarations.py: every function and variable the public headers",
           "// declare without defining, referenced by its symbol.",
           'extern "C" {']
    for mangled, what in symbols:
        out.append(f"void {mangled}();" if what == "function" else f"extern char {mangled};")
    out.append("}")
    out.append("static const void* const kDeclared[] = {")
    for mangled, what in symbols:
        out.append(f"    reinterpret_cast<const void*>(&{mangled}),")
    out.append("};")
    out.append("int main() { return sizeof kDeclared / sizeof kDeclared[0] == %d ? 0 : 1; }" % len(symbols))
    print("\n".join(out))


if __name__ == "__main__":
    main()
