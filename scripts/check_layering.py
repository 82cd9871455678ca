#!/usr/bin/env python3
"""Checks that packages include only what their CMakeLists.txt declares, and depend downwards.

Each directory's CMakeLists.txt declares its libraries (korvane_library, korvane_proto_library)
and tests (korvane_test) with their DEPS. A source file belongs to the library or test that
lists it; a header to the library that lists its .cc, otherwise to the directory's first
library. A file may include headers of its own target, of any target its DEPS name, and, for
tests, of what those targets declare in turn (tests see their library's dependencies).

Layers, from the bottom: platform/, varnel/, then proto/ and internal/, then cmd/ and bench/.
A target never depends on one in a higher layer, and the engine and platform layers never
depend on gRPC, protobuf, Beast or Asio.

Inside varnel/, the engine's libraries are ordered too (ENGINE_LAYERS, by directory): a library
depends only on libraries of its own engine layer or of a lower one. A directory not named
there belongs to the layer of its nearest named parent; varnel/ itself is the store, so a new
package beside the store (compaction, ingestion) needs no entry until a lower layer wants it.

The server's packages (internal/, proto/, cmd/) are ordered as well (SERVER_LAYERS, lowest
first): a library depends only on libraries of its own server layer or of a lower one. A
directory names its packages, and a deeper entry its own; where one directory still holds
packages of different layers (a test server over the whole assembly beside its transport), the
odd ones are named by target and the directory gives the layer of the rest. A package the table does
not name is refused until it is added. Only the storage layer reaches into the engine: above
it, a target depends on no engine library and includes no engine header, except the engine's
file-system interface (varnel/vfs), which the storage handle hands out, and for tests the test
file system (varnel/vfs/vfstest). Benchmarks (bench/) measure every layer and are exempt.

No two libraries depend on each other, directly or through others.

Exit status 1 and one line per violation when something is wrong.
"""
import os
import re
import sys

# The tree to check: this script's repository, or KORVANE_LAYERING_ROOT (for the check's own test).
ROOT = os.environ.get("KORVANE_LAYERING_ROOT") or os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))
TOP_DIRS = ["platform", "varnel", "proto", "internal", "cmd", "bench"]
LAYER = {"platform": 0, "varnel": 1, "proto": 2, "internal": 2, "cmd": 3, "bench": 3}
FORBIDDEN_LOW = re.compile(r"^(gRPC::|protobuf::)")
FORBIDDEN_LOW_INCLUDE = re.compile(r'^\s*#\s*include\s+<(grpc|grpcpp|google/protobuf|boost/beast|boost/asio)/', re.M)
SRC_EXT = (".cc", ".h")

# The storage engine's layers, lowest first; each names the directories that belong to it.
ENGINE_LAYERS = [
    ("utilities", ["varnel/internal/bytealloc", "varnel/internal/humanize",
                   "varnel/internal/treeprinter", "varnel/internal/binfmt", "varnel/internal/ewma",
                   "varnel/internal/manual", "varnel/internal/bitflip",
                   "varnel/internal/invariants", "varnel/internal/lsmview",
                   "varnel/internal/intern", "varnel/internal/dsl",
                   "varnel/internal/redact"]),
    ("base and vfs", ["varnel/internal/base", "varnel/vfs"]),
    ("in-memory structures", ["varnel/internal/arenaskl", "varnel/internal/batchskl",
                              "varnel/internal/keyspan", "varnel/internal/rangedel",
                              "varnel/internal/rangekey", "varnel/internal/problemspans",
                              "varnel/internal/testkeys", "varnel/internal/testiter",
                              "varnel/batchrepr"]),
    ("record", ["varnel/record"]),
    ("wal", ["varnel/wal"]),
    ("caches, codecs, objects", ["varnel/internal/cache", "varnel/internal/genericcache",
                                 "varnel/internal/compression", "varnel/bloom",
                                 "varnel/objstorage"]),
    ("sstable", ["varnel/sstable"]),
    ("manifest", ["varnel/internal/manifest", "varnel/internal/keyspan/keyspanimpl",
                  "varnel/internal/overlap", "varnel/internal/rangekeystack"]),
    ("the store", ["varnel"]),
]
ENGINE_LAYER_OF = {d: i for i, (_, dirs) in enumerate(ENGINE_LAYERS) for d in dirs}

# The server's layers, lowest first, in the order the assembly builds them. An entry is a
# directory (every package in it and below it, unless a deeper entry names them) or a target
# name (one package of a directory that spans layers).
SERVER_LAYERS = [
    ("data model and codecs", ["proto/korvane/v1", "proto/grpc/health/v1", "internal/dberr",
                               "internal/record", "internal/jsonvalue", "internal/nbt",
                               "internal/intern", "internal/keys", "internal/storage/codec",
                               "internal/storage/storagepb", "internal/latency", "internal/fsutil",
                               "internal/index/encoding", "internal/pubsub"]),
    ("storage handle", ["internal/storage"]),
    ("catalog, indexes and leases", ["internal/catalog", "internal/index", "internal/lease",
                                     "internal/players"]),
    ("record engine", ["internal/engine", "internal/rollback"]),
    ("coordinator", ["internal/coord"]),
    ("access control", ["internal/auth", "internal/authz", "internal/ratelimit"]),
    ("services", ["internal/metrics", "internal/api/rpc", "internal/api/services"]),
    ("transports", ["internal/api", "internal/api/httpapi"]),
    ("backups, tools and assembly", ["internal/backup", "internal/config", "internal/instance",
                                     "internal/memlimit", "internal/server", "cmd",
                                     "internal_api_grpcapi_testserver",
                                     "internal_api_httpapi_testserver"]),
]
SERVER_LAYER_OF = {e: i for i, (_, entries) in enumerate(SERVER_LAYERS) for e in entries}
STORAGE_LAYER = next(i for i, (name, _) in enumerate(SERVER_LAYERS) if name == "storage handle")
# What the storage handle exposes of the engine, and what tests above it may use besides.
ENGINE_FACE = {"varnel_vfs"}
ENGINE_FACE_FOR_TESTS = {"varnel_vfs", "varnel_vfs_vfstest"}
SERVER_TOPS = ("internal", "proto", "cmd")


def server_layer(target):
    """The index in SERVER_LAYERS of a server package, or None when the table does not name it
    (None too for targets outside the server's directories)."""
    if target.dir.split("/")[0] not in SERVER_TOPS:
        return None
    if target.name in SERVER_LAYER_OF:
        return SERVER_LAYER_OF[target.name]
    d = target.dir
    while d:
        if d in SERVER_LAYER_OF:
            return SERVER_LAYER_OF[d]
        d = os.path.dirname(d)
    return None


def engine_layer(directory):
    """The index in ENGINE_LAYERS of a directory under varnel/, or None outside the engine."""
    d = directory
    while d:
        if d in ENGINE_LAYER_OF:
            return ENGINE_LAYER_OF[d]
        d = os.path.dirname(d)
    return None


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def parse_calls(text):
    """Yields (function, [args]) for every korvane_* call."""
    for m in re.finditer(r"\b(korvane_\w+)\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), text[m.end():i - 1].split()


def sections(args, keys):
    out, cur = {k: [] for k in keys}, None
    for a in args[1:]:
        if a in keys:
            cur = a
        elif cur:
            out[cur].append(a)
    return out


class Target:
    def __init__(self, name, directory, kind, srcs, deps):
        self.name, self.dir, self.kind = name, directory, kind
        self.srcs = [os.path.normpath(os.path.join(directory, s)) for s in srcs]
        self.deps = deps

    @property
    def layer(self):
        return LAYER[self.dir.split("/")[0]]

    @property
    def engine_layer(self):
        return engine_layer(self.dir)

    def declared_engine_layer(self):
        """Whether ENGINE_LAYERS names this directory or a parent other than varnel/ itself."""
        d = self.dir
        while d and d != "varnel":
            if d in ENGINE_LAYER_OF:
                return True
            d = os.path.dirname(d)
        return self.dir == "varnel"


def load_targets():
    targets = {}
    for top in TOP_DIRS:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            if "CMakeLists.txt" not in files:
                continue
            rel = os.path.relpath(dirpath, ROOT)
            text = strip_comments(open(os.path.join(dirpath, "CMakeLists.txt")).read())
            for fn, args in parse_calls(text):
                if not args:
                    continue
                if fn in ("korvane_library", "korvane_test", "korvane_fuzz"):
                    s = sections(args, ["SRCS", "DEPS", "COPTS", "LABELS"])
                    kind = "library" if fn == "korvane_library" else "test"
                    targets[args[0]] = Target(args[0], rel, kind, s["SRCS"], s["DEPS"])
                elif fn == "korvane_proto_library":
                    s = sections(args, ["ROOT", "OUT", "PROTOS", "IMPORTS", "DEPS"])
                    targets[args[0]] = Target(args[0], rel, "proto", [], s["DEPS"])
    return targets


def owners(targets):
    """Maps a repository-relative file to its target, and a directory to its first library."""
    by_file, by_dir = {}, {}
    for t in targets.values():
        for s in t.srcs:
            by_file[s] = t
        if t.kind in ("library", "proto"):
            by_dir.setdefault(t.dir, t)
    for t in targets.values():
        for s in t.srcs:
            if s.endswith(".cc"):
                by_file.setdefault(s[:-3] + ".h", t)
    return by_file, by_dir


def header_owner(path, by_file, by_dir):
    if path in by_file and by_file[path].kind != "test":
        return by_file[path]
    if path.endswith(".pb.h"):
        # Generated headers sit under the schema's own directory.
        d = os.path.dirname(path)
        for cand in (d, "proto/" + d, "internal/storage/storagepb"):
            if cand in by_dir:
                return by_dir[cand]
    d = os.path.dirname(path)
    while d:
        if d in by_dir:
            return by_dir[d]
        if os.path.exists(os.path.join(ROOT, d, "CMakeLists.txt")):
            return None  # a directory of tests or tools only
        d = os.path.dirname(d)
    return None


def engine_order_problem(t, dep):
    """A library of a lower engine layer that depends on one of a higher layer."""
    lo, hi = t.engine_layer, dep.engine_layer
    if lo is None or hi is None or hi <= lo:
        return []
    if not dep.declared_engine_layer():
        return [f"{t.dir}: {t.name} ({ENGINE_LAYERS[lo][0]}) depends on {dep.name}, whose "
                f"directory {dep.dir} has no engine layer: add it to the layer it belongs to in "
                f"ENGINE_LAYERS (scripts/check_layering.py)"]
    return [f"{t.dir}: {t.name} ({ENGINE_LAYERS[lo][0]}) depends on {dep.name} "
            f"({ENGINE_LAYERS[hi][0]}), a higher engine layer"]


def cycle_problems(targets):
    """One line per set of libraries that depend on each other (Tarjan's components)."""
    libs = {n: t for n, t in targets.items() if t.kind in ("library", "proto")}
    index, low, stack, on_stack, out = {}, {}, [], set(), []

    def enter(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        return (v, iter(libs[v].deps))

    for root in sorted(libs):
        if root in index:
            continue
        # Iterative, so that a long chain of packages cannot exhaust Python's recursion limit.
        work = [enter(root)]
        while work:
            node, it = work[-1]
            child = next((w for w in it if w in libs and (w not in index or w in on_stack)), None)
            if child is not None:
                if child in index:
                    low[node] = min(low[node], index[child])
                else:
                    work.append(enter(child))
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] != index[node]:
                continue
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == node:
                    break
            if len(comp) > 1 or node in libs[node].deps:
                out.append("dependency cycle: " + " -> ".join(cycle_path(sorted(comp), libs)))
    return out


def cycle_path(comp, libs):
    """A shortest cycle through the first library of a set that depends on itself."""
    members, start = set(comp), comp[0]
    prev, todo = {start: None}, [start]
    while todo:
        n = todo.pop(0)
        for w in libs[n].deps:
            if w == start:
                path = [n]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return list(reversed(path)) + [start]
            if w in members and w not in prev:
                prev[w] = n
                todo.append(w)
    return comp


def server_owner(t, targets):
    """The library whose server layer a test takes: the first library of its directory."""
    if t.kind != "test":
        return t
    for o in targets.values():
        if o.kind in ("library", "proto") and o.dir == t.dir:
            return o
    return t


def above_storage(t, targets):
    layer = server_layer(server_owner(t, targets))
    return layer is not None and layer > STORAGE_LAYER


def server_problems(targets):
    """Unnamed server packages, dependencies on higher server layers, and engine libraries used
    above the storage layer."""
    out = []
    for t in targets.values():
        if t.dir.split("/")[0] not in SERVER_TOPS:
            continue
        if t.kind in ("library", "proto") and server_layer(t) is None:
            out.append(f"{t.dir}: {t.name} has no server layer: add it to the layer it belongs "
                       f"to in SERVER_LAYERS (scripts/check_layering.py)")
            continue
        if above_storage(t, targets):
            face = ENGINE_FACE_FOR_TESTS if t.kind == "test" else ENGINE_FACE
            for d in t.deps:
                if d in targets and targets[d].dir.split("/")[0] == "varnel" and d not in face:
                    out.append(f"{t.dir}: {t.name} depends on {d}, an engine library: above the "
                               f"storage layer the engine is reached through storage::DB")
        if t.kind == "test":
            continue
        lo = server_layer(t)
        for d in t.deps:
            dep = targets.get(d)
            if dep is None or dep.kind == "test":
                continue
            hi = server_layer(dep)
            if hi is not None and lo is not None and hi > lo:
                out.append(f"{t.dir}: {t.name} ({SERVER_LAYERS[lo][0]}) depends on {d} "
                           f"({SERVER_LAYERS[hi][0]}), a higher server layer")
    return out


# A quoted include, or an angle-bracket one that names a file of the tree (both compile, since
# the tree's root is on the include path).
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<((?:%s)/[^>]+)>)' % "|".join(TOP_DIRS),
                     re.M)


def included_paths(rel, text):
    """The repository-relative paths a file includes; "../" and "./" forms are taken from the
    including file's directory, so that a relative path cannot step around the check."""
    for quoted, angled in INCLUDE.findall(text):
        inc = quoted or angled
        if inc.startswith("."):
            inc = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
        yield inc


def architecture_problems():
    """The table of server layers in docs/architecture.md must be SERVER_LAYERS, row for row."""
    path = os.path.join(ROOT, "docs", "architecture.md")
    if not os.path.exists(path):
        return []
    text = open(path).read()
    m = re.search(r"<!-- server-layers -->(.*?)<!-- /server-layers -->", text, re.S)
    if not m:
        return ["docs/architecture.md: the table of server layers is missing"]
    rows = []
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or cells[0] in ("layer", "") or set(cells[0]) <= set("-"):
            continue
        rows.append((cells[0], re.findall(r"`([^`]+)`", cells[1])))
    want = [(name, list(entries)) for name, entries in SERVER_LAYERS]
    if rows != want:
        return ["docs/architecture.md: its table of server layers differs from SERVER_LAYERS in "
                "scripts/check_layering.py"]
    return []


def main():
    targets = load_targets()
    by_file, by_dir = owners(targets)
    problems = []

    def closure(names):
        seen, todo = set(), list(names)
        while todo:
            n = todo.pop()
            if n in seen or n not in targets:
                continue
            seen.add(n)
            todo.extend(targets[n].deps)
        return seen

    for t in targets.values():
        for d in t.deps:
            if d in targets and targets[d].layer > t.layer:
                problems.append(f"{t.dir}: {t.name} depends on {d}, a higher layer")
            if t.layer <= 1 and FORBIDDEN_LOW.match(d):
                problems.append(f"{t.dir}: {t.name} depends on {d}")
            if d in targets and t.kind == "library":
                problems.extend(engine_order_problem(t, targets[d]))
    problems.extend(cycle_problems(targets))
    problems.extend(server_problems(targets))
    problems.extend(architecture_problems())

    for top in TOP_DIRS:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                if not f.endswith(SRC_EXT):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, f), ROOT)
                own = by_file.get(rel) or by_dir.get(os.path.dirname(rel))
                if own is None:
                    continue
                text = open(os.path.join(dirpath, f)).read()
                if own.layer <= 1:
                    for m in FORBIDDEN_LOW_INCLUDE.finditer(text):
                        problems.append(f"{rel}: includes <{m.group(1)}/...>, above the engine")
                allowed = {own.name} | set(own.deps)
                if own.kind == "test" or rel.endswith("_test.h") or "test_util" in rel:
                    allowed = {own.name} | closure(own.deps)
                if own.kind != "test" and (rel.endswith("_test.h") or "test_util" in rel):
                    # A test helper of a library serves the tests beside it: it sees what they
                    # declare.
                    allowed |= closure(d for t in targets.values()
                                       if t.kind == "test" and t.dir == own.dir for d in t.deps)
                engine_bound = above_storage(own, targets)
                face = ENGINE_FACE_FOR_TESTS if own.kind == "test" else ENGINE_FACE
                for inc in included_paths(rel, text):
                    if not os.path.exists(os.path.join(ROOT, inc)) and not inc.endswith(".pb.h"):
                        continue  # a file of the same directory or a generated one
                    ho = header_owner(inc, by_file, by_dir)
                    if (engine_bound and inc.startswith("varnel/") and
                            (ho is None or ho.name not in face)):
                        problems.append(f"{rel}: includes {inc}, an engine header: above the "
                                        f"storage layer the engine is reached through "
                                        f"storage::DB")
                        continue
                    if ho is None or ho.name in allowed:
                        continue
                    if ho.layer > own.layer:
                        problems.append(f"{rel}: includes {inc} of {ho.name}, a higher layer")
                    else:
                        problems.append(f"{rel}: includes {inc} of {ho.name}, "
                                        f"which {own.name} does not declare")
    for p in sorted(set(problems)):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
