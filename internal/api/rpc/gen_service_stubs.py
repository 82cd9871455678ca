#!/usr/bin/env python3
"""Writes the server side of every service in a descriptor set: the interface an implementation
derives from, its default refusals, its ServiceDesc and its Register function.

    gen_service_stubs.py DESCRIPTOR_SET OUT_DIR INCLUDE_DIR STEM...

DESCRIPTOR_SET is protoc's --descriptor_set_out of the schema files, with --include_source_info
so that the schema's comments reach the headers. Each service FooService becomes
OUT_DIR/foo_service.{h,cc}, included as "INCLUDE_DIR/foo_service.h". The STEMs are the outputs the
build expects (foo_service): a service without one, or one without a service, is an error, so
that a new service cannot go unbuilt.

The description lists the unary methods in schema order, then the streams in schema order; the
method table keeps that order and the wire protocol numbers methods by it. Streams from the
client have no place in the interface and are refused.

A file is rewritten only when its text changes, so that regenerating after an edit of a message
recompiles nothing that includes the stubs alone.
"""
import os
import re
import sys

from google.protobuf import descriptor_pb2

# Field numbers in descriptor.proto, for source locations.
FILE_SYNTAX = 12
FILE_SERVICE = 6
SERVICE_METHOD = 2
COLUMNS = 100


class GenError(Exception):
    pass


def snake(name):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).lower()


def cpp_type(full_name):
    """The C++ name of a message, as written inside namespace korvane::rpc."""
    name = full_name.lstrip(".")
    if name.startswith("korvane."):
        return name[len("korvane."):].replace(".", "::")
    return "::" + name.replace(".", "::")


def comments(file, path):
    """The leading comment of the element at path, as comment lines; detached comments before it
    too (a file's own comment is often detached from its syntax line)."""
    for loc in file.source_code_info.location:
        if list(loc.path) == path:
            blocks = list(loc.leading_detached_comments) + [loc.leading_comments]
            lines = []
            for block in blocks:
                block = block.strip("\n")
                if not block:
                    continue
                if lines:
                    lines.append("//")
                for line in block.split("\n"):
                    line = line[1:] if line.startswith(" ") else line
                    lines.append(("// " + line).rstrip())
            return lines
    return []


def wrap(head, args, tail, indent):
    """head(args)tail on one line when it fits, else broken after the parenthesis."""
    one = f"{indent}{head}({', '.join(args)}){tail}"
    if len(one) <= COLUMNS:
        return [one]
    cont = indent + "    "
    joined = f"{cont}{', '.join(args)}){tail}"
    if len(joined) <= COLUMNS:
        return [f"{indent}{head}(", joined]
    align = " " * (len(indent) + len(head) + 1)
    return [f"{indent}{head}({args[0]},"] + [
        f"{align}{a}{',' if i + 2 < len(args) else ')' + tail}" for i, a in enumerate(args[1:])]


class Service:
    def __init__(self, file, index):
        svc = file.service[index]
        self.file, self.svc = file, svc
        self.full_name = f"{file.package}.{svc.name}" if file.package else svc.name
        self.cls = svc.name + "Server"
        self.stem = snake(svc.name)
        self.comment = comments(file, [FILE_SERVICE, index])
        self.file_comment = comments(file, [FILE_SYNTAX])
        self.methods = []
        for j, m in enumerate(svc.method):
            if m.client_streaming:
                raise GenError(f"{file.name}: {self.full_name}/{m.name} streams from the client, "
                               f"which the method table does not serve")
            self.methods.append((m, comments(file, [FILE_SERVICE, index, SERVICE_METHOD, j])))

    def unary(self):
        return [m for m, _ in self.methods if not m.server_streaming]

    def streams(self):
        return [m for m, _ in self.methods if m.server_streaming]


def header(s):
    out = [f"// Server side of {s.full_name} ({s.file.name}).",
           "// Generated at build time from the schema: change the .proto, not this file.", "//"]
    for block in (s.file_comment, s.comment):
        if block:
            out += block + ["//"]
    out += [
        f"// {s.cls} is the interface an implementation derives from; every method",
        "// that it does not override answers code 12 \"method NAME not implemented\".",
        f"// Register{s.cls} hands an implementation to a registrar.",
        "#pragma once",
        "",
        "#include <memory>",
        "#include <string_view>",
        "",
        "#include \"internal/api/rpc/method_table.h\"",
        f"#include \"{s.file.name[:-len('.proto')]}.pb.h\"",
        "",
        "namespace korvane::rpc {",
        "",
        "// Methods are called concurrently from the transports' threads.",
        f"class {s.cls} : public Service {{",
        " public:",
        f"  static constexpr std::string_view kServiceName = \"{s.full_name}\";",
    ]
    for m, comment in s.methods:
        out.append("")
        out += ["  " + c for c in comment]
        req, resp = cpp_type(m.input_type), cpp_type(m.output_type)
        if m.server_streaming:
            out += wrap(f"virtual Status {m.name}",
                        ["CallContext& call", f"const {req}& request",
                         f"ServerWriter<{resp}>& stream"], ";", "  ")
        else:
            out += wrap(f"virtual StatusOr<{resp}> {m.name}",
                        ["CallContext& call", f"const {req}& request"], ";", "  ")
    out += [
        "};",
        "",
        f"// Unary methods and streams in schema order; metadata \"{s.file.name}\".",
        f"const ServiceDesc& {s.svc.name}Desc();",
        "",
    ]
    out += wrap(f"void Register{s.cls}",
                ["ServiceRegistrar& registrar", f"std::shared_ptr<{s.cls}> impl"], ";", "")
    out += ["", "}  // namespace korvane::rpc", ""]
    return "\n".join(out)


def source(s, include_dir):
    out = [
        f"// Generated at build time from {s.file.name}.",
        f"#include \"{include_dir}/{s.stem}.h\"",
        "",
        "#include \"internal/api/rpc/handlers.h\"",
        "",
        "namespace korvane::rpc {",
    ]
    for m, _ in s.methods:
        out.append("")
        req, resp = cpp_type(m.input_type), cpp_type(m.output_type)
        if m.server_streaming:
            out += wrap(f"Status {s.cls}::{m.name}",
                        ["CallContext&", f"const {req}&", f"ServerWriter<{resp}>&"], " {", "")
            out.append(f"  return Unimplemented(\"{m.name}\");")
        else:
            out += wrap(f"StatusOr<{resp}> {s.cls}::{m.name}",
                        ["CallContext&", f"const {req}&"], " {", "")
            out.append(f"  return std::unexpected(Unimplemented(\"{m.name}\"));")
        out.append("}")
    out += [
        "",
        f"const ServiceDesc& {s.svc.name}Desc() {{",
        "  static const ServiceDesc desc{",
        f"      .service_name = {s.cls}::kServiceName,",
        "      .methods = {",
    ]
    out += [f"          UnaryMethod<&{s.cls}::{m.name}>(\"{m.name}\")," for m in s.unary()]
    out += ["      },", "      .streams = {"]
    out += [f"          ServerStreamMethod<&{s.cls}::{m.name}>(\"{m.name}\")," for m in s.streams()]
    out += [
        "      },",
        f"      .metadata = \"{s.file.name}\",",
        "  };",
        "  return desc;",
        "}",
        "",
    ]
    out += wrap(f"void Register{s.cls}",
                ["ServiceRegistrar& registrar", f"std::shared_ptr<{s.cls}> impl"], " {", "")
    out += [
        f"  registrar.RegisterService({s.svc.name}Desc(), std::move(impl));",
        "}",
        "",
        "}  // namespace korvane::rpc",
        "",
    ]
    return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def generate(descriptor_set, out_dir, include_dir, stems):
    files = descriptor_pb2.FileDescriptorSet()
    with open(descriptor_set, "rb") as f:
        files.ParseFromString(f.read())
    services = [Service(file, i) for file in files.file for i in range(len(file.service))]
    by_stem = {}
    for s in services:
        if s.stem in by_stem:
            raise GenError(f"{s.full_name} and {by_stem[s.stem].full_name} both give {s.stem}")
        by_stem[s.stem] = s
    missing = sorted(set(by_stem) - set(stems))
    if missing:
        raise GenError("services without a declared output: " + ", ".join(
            f"{by_stem[m].full_name} ({m})" for m in missing))
    unknown = sorted(set(stems) - set(by_stem))
    if unknown:
        raise GenError("declared outputs without a service: " + ", ".join(unknown))
    os.makedirs(out_dir, exist_ok=True)
    for s in services:
        write_if_changed(os.path.join(out_dir, s.stem + ".h"), header(s))
        write_if_changed(os.path.join(out_dir, s.stem + ".cc"), source(s, include_dir))


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        generate(argv[1], argv[2], argv[3], argv[4:])
    except GenError as e:
        print(f"gen_service_stubs: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
