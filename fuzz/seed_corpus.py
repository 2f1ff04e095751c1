#!/usr/bin/env python3
"""Writes candidate seeds for each fuzz target from the string literals of the tests that cover
the same parser, into build/fuzz/seeds/<target>/. `./dev fuzz` does not need this; it is how the
checked-in corpora were started:

    fuzz/seed_corpus.py
    build/fuzz/fuzz/fuzz_<t> -merge=1 fuzz/corpus/<t> build/fuzz/seeds/<t>

(the merge keeps only the seeds that add coverage)."""
import ast
import hashlib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# target -> (tests whose literals seed it, prefix each seed needs)
TARGETS = {
    "sse_lines": (["src/runner/signals/sse_subscriber_test.cc"], b"\x40\x07"),
    "control_plane_json": (["src/runner/core/client_test.cc", "tests/integration/client_devcp_test.cc"], b""),
    "retry_after": (["src/runner/core/client_test.cc"], b""),
    "duration_url": (["src/base/text_test.cc", "src/base/url_test.cc", "src/base/helpers_test.cc"], b""),
    "artifact_path": (["src/runner/container/artifacts_test.cc"], b""),
    "sizes": (["src/runner/container/disk_manager_test.cc", "src/runner/container/executor_test.cc"], b""),
    "mime_sniff": (["src/runner/container/mime_sniff_test.cc"], b""),
    "token_expiry": (["src/runner/signals/credentials_test.cc", "src/runner/signals/google_credentials_test.cc"], b""),
    "desktop_state": (["src/agent/desktop/state_store_test.cc"], b""),
}

RAW = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'(?<![A-Za-z0-9_])"((?:[^"\\\n]|\\.)*)"')


def literals(text):
    for m in RAW.finditer(text):
        yield m.group(2).encode()
    text = RAW.sub("", text)
    for m in PLAIN.finditer(text):
        body = m.group(1)
        try:
            yield ast.literal_eval('b"' + body.encode("ascii", "backslashreplace").decode() + '"')
        except (SyntaxError, ValueError):
            continue


def main():
    for target, (tests, prefix) in TARGETS.items():
        out = os.path.join(ROOT, "build/fuzz/seeds", target)
        os.makedirs(out, exist_ok=True)
        n = 0
        for t in tests:
            path = os.path.join(ROOT, t)
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8") as f:
                for lit in literals(f.read()):
                    if not lit:
                        continue
                    seed = prefix + lit
                    name = hashlib.sha1(seed).hexdigest()
                    with open(os.path.join(out, name), "wb") as f2:
                        f2.write(seed)
                    n += 1
        print(f"{target}: {n} candidate seeds in {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
