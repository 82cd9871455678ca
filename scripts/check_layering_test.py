#!/usr/bin/env python3
"""Plants one break of each layering rule in a copy of the tree and checks that
check_layering.py refuses it with the expected line, and that a planted package which keeps
the rules passes. Exit status 1 when a rule lets its break through."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOPS = ["platform", "varnel", "proto", "internal", "cmd", "bench", "scripts", "docs"]


def copy_tree(dst):
    def ignore(_, names):
        return [n for n in names
                if n in ("build", "build-fuzz", "testdata", ".git", "node_modules")]
    for top in TOPS:
        shutil.copytree(os.path.join(ROOT, top), os.path.join(dst, top), ignore=ignore)


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def check(root):
    env = dict(os.environ, KORVANE_LAYERING_ROOT=root)
    r = subprocess.run([sys.executable, os.path.join(HERE, "check_layering.py")], env=env,
                       capture_output=True, text=True)
    return r.returncode, r.stdout


# (name, files to plant, the line the check must print; None: the tree must pass)
CASES = [
    ("an unnamed package is refused",
     {"internal/widget/CMakeLists.txt": "korvane_library(internal_widget SRCS widget.cc)\n",
      "internal/widget/widget.cc": "int widget() { return 1; }\n"},
     "internal/widget: internal_widget has no server layer"),
    ("a lower layer depending on a higher one is refused",
     {"internal/keys/CMakeLists.txt":
      "korvane_library(internal_keys SRCS keys.cc DEPS platform_errors internal_storage_db)\n"},
     "internal/keys: internal_keys (data model and codecs) depends on internal_storage_db "
     "(storage handle), a higher server layer"),
    ("an engine library above the storage layer is refused",
     {"internal/catalog/CMakeLists.txt":
      "korvane_library(internal_catalog SRCS catalog.cc DEPS internal_storage_db varnel)\n",
      "internal/catalog/catalog.cc": '#include "internal/storage/db.h"\n'},
     "internal/catalog: internal_catalog depends on varnel, an engine library"),
    ("an engine header above the storage layer is refused",
     {"internal/catalog/CMakeLists.txt":
      "korvane_library(internal_catalog SRCS catalog.cc DEPS internal_storage_db varnel_vfs)\n",
      "internal/catalog/catalog.cc": '#include "internal/storage/db.h"\n#include "varnel/db.h"\n'},
     "internal/catalog/catalog.cc: includes varnel/db.h, an engine header"),
    ("a test above the storage layer may not use the engine either",
     {"internal/catalog/CMakeLists.txt":
      "korvane_library(internal_catalog SRCS catalog.cc DEPS internal_storage_db)\n"
      "korvane_test(internal_catalog_test SRCS catalog_test.cc DEPS internal_catalog varnel)\n",
      "internal/catalog/catalog.cc": '#include "internal/storage/db.h"\n',
      "internal/catalog/catalog_test.cc": '#include "internal/catalog/catalog.h"\n'},
     "internal/catalog: internal_catalog_test depends on varnel, an engine library"),
    ("an include that the package does not declare is refused",
     {"internal/keys/keys.cc": '#include "internal/keys/keys.h"\n#include "internal/record/value.h"\n'},
     "internal/keys/keys.cc: includes internal/record/value.h of internal_record, which "
     "internal_keys does not declare"),
    ("an angle-bracket include of the tree is checked like a quoted one",
     {"internal/keys/keys.cc": '#include "internal/keys/keys.h"\n#include <internal/record/value.h>\n'},
     "internal/keys/keys.cc: includes internal/record/value.h of internal_record, which "
     "internal_keys does not declare"),
    ("a relative include is checked from the including file's directory",
     {"internal/keys/keys.cc": '#include "internal/keys/keys.h"\n#include "../record/value.h"\n'},
     "internal/keys/keys.cc: includes internal/record/value.h of internal_record, which "
     "internal_keys does not declare"),
    ("two libraries that depend on each other are refused",
     {"varnel/internal/humanize/CMakeLists.txt":
      "korvane_library(varnel_internal_humanize SRCS humanize.cc DEPS varnel_internal_bytealloc)\n",
      "varnel/internal/bytealloc/CMakeLists.txt":
      "korvane_library(varnel_internal_bytealloc SRCS bytealloc.cc DEPS varnel_internal_humanize)\n"},
     "dependency cycle: varnel_internal_bytealloc -> varnel_internal_humanize -> "
     "varnel_internal_bytealloc"),
    ("a lower engine layer depending on a higher one is refused",
     {"varnel/internal/bytealloc/CMakeLists.txt":
      "korvane_library(varnel_internal_bytealloc SRCS bytealloc.cc DEPS varnel_internal_base)\n"},
     "varnel/internal/bytealloc: varnel_internal_bytealloc (utilities) depends on "
     "varnel_internal_base (base and vfs), a higher engine layer"),
    ("an architecture map whose layers differ from the check's is refused",
     {"docs/architecture.md": "<!-- server-layers -->\n| layer | packages |\n|---|---|\n"
      "| storage handle | `internal/storage` |\n<!-- /server-layers -->\n"},
     "docs/architecture.md: its table of server layers differs from SERVER_LAYERS"),
    ("a gRPC include in the engine is refused",
     {"varnel/internal/bytealloc/bytealloc.cc":
      '#include "varnel/internal/bytealloc/bytealloc.h"\n#include <grpcpp/grpcpp.h>\n'},
     "varnel/internal/bytealloc/bytealloc.cc: includes <grpcpp/...>, above the engine"),
    ("a Beast include in the engine is refused",
     {"varnel/internal/bytealloc/bytealloc.cc":
      '#include "varnel/internal/bytealloc/bytealloc.h"\n#include <boost/beast/http.hpp>\n'},
     "varnel/internal/bytealloc/bytealloc.cc: includes <boost/beast/...>, above the engine"),
    ("a named new package on the storage handle, the file-system interface and the test file "
     "system passes",
     {"internal/catalog/CMakeLists.txt":
      "korvane_library(internal_catalog SRCS catalog.cc DEPS internal_storage_db varnel_vfs)\n"
      "korvane_test(internal_catalog_test SRCS catalog_test.cc\n"
      "  DEPS internal_catalog varnel_vfs_vfstest)\n",
      "internal/catalog/catalog.h": '#include "varnel/vfs/vfs.h"\n',
      "internal/catalog/catalog.cc":
      '#include "internal/catalog/catalog.h"\n#include "internal/storage/db.h"\n',
      "internal/catalog/catalog_test.cc":
      '#include "internal/catalog/catalog.h"\n#include "varnel/vfs/vfstest/mem_fs.h"\n'},
     None),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory(prefix="layering") as base:
        clean = os.path.join(base, "clean")
        copy_tree(clean)
        rc, out = check(clean)
        if rc != 0:
            print("the tree itself fails the check:\n" + out)
            return 1
        for name, files, want in CASES:
            root = os.path.join(base, "case")
            shutil.copytree(clean, root)
            for rel, text in files.items():
                write(root, rel, text)
            rc, out = check(root)
            if want is None:
                ok = rc == 0
            else:
                ok = rc == 1 and any(line.startswith(want) for line in out.splitlines())
            print(("ok   " if ok else "FAIL ") + name)
            if not ok:
                failures += 1
                print("  wanted: " + (want or "no problem") + "\n  got:\n" + out)
            shutil.rmtree(root)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
