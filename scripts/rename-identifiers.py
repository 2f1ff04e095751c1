#!/usr/bin/env python3
"""One-off rename of the tree's identifiers to the naming convention of CONTRIBUTING.md.

Run from the repository root, outside CI, on a clean tree (it rewrites files in place):

    scripts/rename-identifiers.py [-j 2] [--dry-run]

How: clang-tidy's readability-identifier-naming check, run over every translation unit of a
compile database, finds each declaration whose name breaks the convention and every use of it
(with --export-fixes). The replacement text clang-tidy proposes is thrown away: it would turn
HTTP into Http. Each name is converted here instead, keeping acronyms as written
(newHTTPStatusError -> NewHTTPStatusError, ControlPlaneURL -> control_plane_url), and the
replacements are applied at clang-tidy's exact offsets, so that only identifiers change (never
strings, comments or JSON keys) and a local variable that shares a type's name is left alone.
Sources no compile database covers here (the macOS implementations) get the same old->new map
applied textually to whole words.

Needs clang-tidy-16 (apt-get install clang-tidy-16 clang-16 clang-tools-16). It configures two
scratch build trees of its own (build/rename and build/rename-posix, compile databases only)
and removes nothing else. Prints what it could not rename for a hand fix.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
SOURCE_DIRS = ("src", "tools", "tests", "bench", "fuzz")
CLANG_TIDY = "/usr/lib/llvm-16/bin/clang-tidy"
# clang 16 parses our C++23 with libstdc++ 12 given these (std::expected checks the concepts level).
EXTRA_ARGS = ["-std=c++2b", "-D__cpp_concepts=202002L", "-Wno-unknown-warning-option"]

# Names that libraries look up by spelling (fmt formatters, range-for, nlohmann ADL hooks, gtest
# printers, standard container and iterator protocols): never renamed.
LIBRARY_NAMES = (
    "main|begin|end|cbegin|cend|rbegin|rend|size|empty|data|front|back|push_back|emplace_back|"
    "swap|format|parse|to_json|from_json|PrintTo|what|get|reset|release|value|value_type|"
    "iterator|const_iterator|size_type|difference_type|reference|pointer|iterator_category|"
    "element_type|key_type|mapped_type|hash|is_transparent|tuple_size|tuple_element"
)

TIDY_CONFIG = {
    "Checks": "-*,readability-identifier-naming",
    "CheckOptions": {
        "readability-identifier-naming.ClassCase": "CamelCase",
        "readability-identifier-naming.StructCase": "CamelCase",
        "readability-identifier-naming.UnionCase": "CamelCase",
        "readability-identifier-naming.EnumCase": "CamelCase",
        "readability-identifier-naming.TypeAliasCase": "CamelCase",
        "readability-identifier-naming.TypedefCase": "CamelCase",
        "readability-identifier-naming.FunctionCase": "CamelCase",
        "readability-identifier-naming.MethodCase": "CamelCase",
        "readability-identifier-naming.PublicMemberCase": "lower_case",
        "readability-identifier-naming.ProtectedMemberCase": "lower_case",
        "readability-identifier-naming.ProtectedMemberSuffix": "_",
        "readability-identifier-naming.PrivateMemberCase": "lower_case",
        "readability-identifier-naming.PrivateMemberSuffix": "_",
        "readability-identifier-naming.ConstexprVariableCase": "CamelCase",
        "readability-identifier-naming.ConstexprVariablePrefix": "k",
        "readability-identifier-naming.GlobalConstantCase": "CamelCase",
        "readability-identifier-naming.GlobalConstantPrefix": "k",
        "readability-identifier-naming.ClassConstantCase": "CamelCase",
        "readability-identifier-naming.ClassConstantPrefix": "k",
        "readability-identifier-naming.EnumConstantCase": "CamelCase",
        "readability-identifier-naming.EnumConstantPrefix": "k",
        "readability-identifier-naming.IgnoreMainLikeFunctions": "true",
        "readability-identifier-naming.FunctionIgnoredRegexp": f"^({LIBRARY_NAMES})$",
        "readability-identifier-naming.MethodIgnoredRegexp": f"^({LIBRARY_NAMES})$",
        "readability-identifier-naming.TypeAliasIgnoredRegexp": f"^({LIBRARY_NAMES})$",
        "readability-identifier-naming.PublicMemberIgnoredRegexp": f"^({LIBRARY_NAMES})$",
    },
}

# Renames the convention alone does not give: the base wake-up primitive gets a name of its own,
# apart from process signals and work signals. Applied to whole identifiers in code, all files.
EXPLICIT = {"Signal": "WakeQueue"}

# ---- the conversion ----

WORD = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+[a-z]*")


def words(name: str) -> list[str]:
    """Splits camelCase, PascalCase (acronym runs kept whole) and snake_case into words; digits
    stay with the word before them (SHA256 is one word)."""
    out: list[str] = []
    for part in name.split("_"):
        for w in WORD.findall(part):
            if w[0].isdigit() and out and part.find(w) > 0:
                out[-1] += w
            else:
                out.append(w)
    return out


def pascal(name: str) -> str:
    # Only the first letter of each word changes: acronyms stay as written.
    return "".join(w[0].upper() + w[1:] for w in words(name))


def snake(name: str) -> str:
    return "_".join(w.lower() for w in words(name))


def constant(name: str) -> str:
    if re.fullmatch(r"k[A-Z0-9][A-Za-z0-9]*", name):
        return name
    ws = words(name)
    if len(ws) > 1 and all(w.isupper() or w.isdigit() for w in ws):  # MAX_LINE -> kMaxLine
        ws = [w.capitalize() for w in ws]
    return "k" + "".join(w[0].upper() + w[1:] for w in ws)


PASCAL_KINDS = ("class", "struct", "union", "enum", "type alias", "typedef", "function", "method")


def convert(kind: str, name: str) -> str:
    """The new name of a declaration of this kind (clang-tidy's words: 'private member', ...)."""
    if kind in ("private member", "protected member"):
        return snake(name.rstrip("_")) + "_"
    if kind in ("public member", "member"):
        return snake(name)
    if "constant" in kind or kind == "constexpr variable":
        return constant(name)
    if any(kind.endswith(k) for k in PASCAL_KINDS):
        return pascal(name)
    raise ValueError(f"no rule for {kind} {name}")


# ---- running clang-tidy ----


def ours(path: str) -> bool:
    p = Path(path).resolve()
    try:
        rel = p.relative_to(ROOT)
    except ValueError:
        return False
    return rel.parts[0] in SOURCE_DIRS and "build" not in rel.parts


def configure(build: Path, extra: list[str]) -> None:
    env = dict(os.environ)
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
         "-DPELLORA_SANITIZE=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *extra],
        check=True, stdout=subprocess.DEVNULL, env=env)
    # Generated headers (the protocol-buffer messages) must exist for clang to parse their users.
    # protoc runs directly: building them through ninja would build their libraries first.
    # protobuf_generate imports from the folder whose CMakeLists.txt calls it and writes below
    # the matching build folder.
    for proto in sorted(p for d in SOURCE_DIRS if (ROOT / d).exists() for p in (ROOT / d).rglob("*.proto")):
        owner = proto.parent
        while not (owner / "CMakeLists.txt").exists() and owner != ROOT:
            owner = owner.parent
        out = build / owner.relative_to(ROOT)
        out.mkdir(parents=True, exist_ok=True)
        subprocess.run(["protoc", f"-I{owner}", f"--cpp_out={out}", str(proto)], check=True)


def translation_units(dbs: list[Path]) -> list[tuple[Path, str]]:
    seen: dict[str, Path] = {}
    for db in dbs:
        for entry in json.loads((db / "compile_commands.json").read_text()):
            f = str(Path(entry["directory"], entry["file"]).resolve())
            if ours(f) and f not in seen:
                seen[f] = db
    return sorted(((db, f) for f, db in seen.items()), key=lambda x: x[1])


def run_tidy(db: Path, tu: str, out: Path, config: str) -> tuple[str, int, str]:
    cmd = [CLANG_TIDY, "-p", str(db), f"--config={config}", f"--export-fixes={out}",
           f"--header-filter=^{re.escape(str(ROOT))}/({'|'.join(SOURCE_DIRS)})/", "--quiet"]
    cmd += [f"--extra-arg={a}" for a in EXTRA_ARGS]
    cmd.append(tu)
    r = subprocess.run(cmd, capture_output=True, text=True)
    errors = "\n".join(line for line in r.stdout.splitlines() + r.stderr.splitlines() if " error: " in line)
    return tu, r.returncode, errors


MESSAGE = re.compile(r"invalid case style for (.+?) '([^']+)'")


def squash(name: str) -> str:
    return re.sub(r"^k(?=[A-Z])|_", "", name).lower()


def collect(fix_files: list[Path]):
    """(file, offset) -> (length, old, new); plus the map (kind, old) -> new and names left unfixed.

    clang-tidy sometimes files a replacement under a neighbouring declaration's diagnostic, so the
    old name is read from the source at the replacement's offset, and its kind is the kind of the
    diagnostic that names it."""
    diags: list[tuple[str, str, list[dict]]] = []
    kinds: dict[str, str] = {}
    unfixed: dict[str, str] = {}
    for ff in fix_files:
        if not ff.exists():
            continue
        doc = yaml.load(ff.read_text(), Loader=yaml.CSafeLoader) or {}
        for d in doc.get("Diagnostics") or []:
            msg = d["DiagnosticMessage"]
            m = MESSAGE.search(msg["Message"])
            if not m or not ours(msg["FilePath"]):
                continue
            kind, old = m.group(1), m.group(2)
            kinds.setdefault(old, kind)
            reps = [r for r in msg.get("Replacements") or [] if ours(r["FilePath"])]
            if reps:
                diags.append((kind, old, reps))
            else:
                unfixed[f"{msg['FilePath']}:{msg['FileOffset']}"] = (kind, old)
    texts: dict[str, bytes] = {}
    edits: dict[tuple[str, int], tuple[int, str, str]] = {}
    names: dict[tuple[str, str], str] = {}
    conflicts: list[str] = []
    for kind, old, reps in diags:
        for r in reps:
            f, off, length = str(Path(r["FilePath"]).resolve()), int(r["Offset"]), int(r["Length"])
            if f not in texts:
                texts[f] = Path(f).read_bytes()
            got = texts[f][off:off + length].decode(errors="replace")
            if squash(got) != squash(r["ReplacementText"]):
                conflicts.append(f"{f}@{off}: {got!r} does not match clang-tidy's {r['ReplacementText']!r}; left alone")
                continue
            k = kinds.get(got, kind)
            new = convert(k, got)
            names[(k, got)] = new
            key = (f, off)
            if key in edits and edits[key] != (length, got, new):
                conflicts.append(f"{key}: {edits[key]} vs {(length, got, new)}")
            edits[key] = (length, got, new)
    # Where another translation unit did rename it, the uses it saw are done; check the rest.
    left = {where: f"{k} '{old}' -> {convert(k, old)}" + (" (renamed elsewhere)" if (k, old) in names else "")
            for where, (k, old) in unfixed.items()}
    return edits, names, left, conflicts


def apply_edits(edits) -> tuple[int, list[str]]:
    by_file: dict[str, list[tuple[int, int, str, str]]] = defaultdict(list)
    for (f, off), (length, old, new) in edits.items():
        by_file[f].append((off, length, old, new))
    problems: list[str] = []
    changed = 0
    for f, items in by_file.items():
        data = Path(f).read_bytes()
        for off, length, old, new in sorted(items, reverse=True):
            got = data[off:off + length].decode()
            # A use through a qualified or templated spelling still names the same identifier.
            if got != old:
                problems.append(f"{f}@{off}: expected {old!r}, found {got!r}; left alone")
                continue
            data = data[:off] + new.encode() + data[off + length:]
            changed += 1
        Path(f).write_bytes(data)
    return changed, problems


IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Comments, string and character literals (kept as they are), and identifiers. Raw strings are not
# understood: a quote inside one can hide the identifiers after it on that line.
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|[A-Za-z_][A-Za-z0-9_]*', re.S)


def apply_map_textually(files: list[Path], names: dict[tuple[str, str], str]) -> list[str]:
    """For sources no compile database covers: whole-word replacement outside strings and comments.
    Member names change only after '.' or '->'; a name with two different new forms is skipped."""
    members: dict[str, set[str]] = defaultdict(set)
    others: dict[str, set[str]] = defaultdict(set)
    for (kind, old), new in names.items():
        (members if "member" in kind else others)[old].add(new)
    notes: list[str] = []
    for f in files:
        text = f.read_text()
        out, pos = [], 0
        for m in TOKEN.finditer(text):
            tok = m.group(0)
            out.append(text[pos:m.start()])
            pos = m.end()
            if not IDENT.fullmatch(tok):
                out.append(tok)
                continue
            before = text[:m.start()].rstrip()
            member_use = before.endswith(".") or before.endswith("->")
            table = members if member_use and tok in members else others
            new = table.get(tok)
            if new and len(new) == 1:
                out.append(next(iter(new)))
            else:
                if new:
                    notes.append(f"{f}: {tok} has several new names {sorted(new)}; left alone")
                out.append(tok)
        out.append(text[pos:])
        result = "".join(out)
        if result != text:
            f.write_text(result)
            notes.append(f"{f}: renamed by map (review by hand)")
    return notes


def apply_explicit(files: list[Path]) -> int:
    count = 0
    for f in files:
        text = f.read_text()
        result = TOKEN.sub(lambda m: EXPLICIT.get(m.group(0), m.group(0)), text)
        if result != text:
            f.write_text(result)
            count += 1
    return count


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-j", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--dry-run", action="store_true", help="print the name map, change nothing")
    ap.add_argument("--only", help="regular expression: only translation units whose path matches")
    args = ap.parse_args()
    start = time.monotonic()
    os.chdir(ROOT)
    if not Path(CLANG_TIDY).exists():
        sys.exit(f"{CLANG_TIDY} missing: apt-get install clang-tidy-16 clang-16 clang-tools-16")

    main_db, posix_db = ROOT / "build/rename", ROOT / "build/rename-posix"
    configure(main_db, [])
    configure(posix_db, ["-DPELLORA_PLATFORM_POSIX=ON", "-DPELLORA_ONLY=src/base;src/platform"])
    tus = translation_units([main_db, posix_db])
    if args.only:
        tus = [t for t in tus if re.search(args.only, t[1])]
    print(f"clang-tidy over {len(tus)} translation units, {args.j} at a time", flush=True)

    config = yaml.safe_dump(TIDY_CONFIG, default_flow_style=True, width=1 << 20).strip()
    failed: list[str] = []
    with tempfile.TemporaryDirectory(prefix="rename-") as tmp:
        fix_files = [Path(tmp, f"{i}.yaml") for i in range(len(tus))]
        with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
            jobs = [pool.submit(run_tidy, db, tu, ff, config) for (db, tu), ff in zip(tus, fix_files)]
            for n, job in enumerate(concurrent.futures.as_completed(jobs), 1):
                tu, rc, errors = job.result()
                if errors:
                    failed.append(f"{tu}:\n{errors}")
                print(f"  [{n}/{len(tus)}] {Path(tu).relative_to(ROOT)}", flush=True)
        edits, names, unfixed, conflicts = collect(fix_files)

    if failed:
        print("\nclang could not parse (fix these, then run again):\n" + "\n".join(failed))
        return 1
    print(f"\n{len(names)} declarations to rename, {len(edits)} places")
    if args.dry_run:
        for (kind, old), new in sorted(names.items(), key=lambda x: (x[0][0], x[0][1])):
            print(f"  {kind:20} {old} -> {new}")
    else:
        changed, problems = apply_edits(edits)
        covered = {Path(tu).resolve() for _, tu in tus}
        every = [p for d in SOURCE_DIRS if (ROOT / d).exists() for p in sorted((ROOT / d).rglob("*"))
                 if p.suffix in (".cc", ".mm", ".h") and "build" not in p.relative_to(ROOT).parts]
        # Sources this machine does not compile (the macOS ones); headers come with their users.
        uncovered = [p for p in every if p.suffix != ".h" and p.resolve() not in covered]
        notes = apply_map_textually(uncovered, names)
        explicit = apply_explicit(every)
        print(f"{changed} places renamed; {', '.join(f'{a} -> {b}' for a, b in EXPLICIT.items())} in {explicit} files")
        for line in problems + notes:
            print("  " + line)
    for line in conflicts:
        print("  conflict: " + line)
    if unfixed:
        print("\nclang-tidy would not rename these (rename by hand):")
        for where, what in sorted(unfixed.items()):
            print(f"  {where}: {what}")
    print(f"\ndone in {time.monotonic() - start:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
