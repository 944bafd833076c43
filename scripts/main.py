#!/usr/bin/env python3
"""Sorts the raw input CSV files of a load into the loader's sorted-CSV folder.

Usage: main.py CONFIG

CONFIG is the loader's TOML configuration. The raw files come from
[sort] raw_csv_dir, laid out as the loader reads its sorted folder
([import] sorted_csv_dir): a folder per vertex type, and a folder per full
edge name (source type, edge type and destination type joined by "_") with
the subfolders "out" and "in". Each file whose name ends in ".csv" is sorted
into the same place under the sorted folder, under the same name, in the
order the loader's SST builders need:

- vertex files by decreasing oid (its low 50 bits), the oid being the field
  the vertex builder reads it from: the last of the vertex type's properties;
- "out" edge files by decreasing source oid, then decreasing destination
  oid, then, for a rankable edge type, by rank (-1, -2, ... first, then the
  largest non-negative rank down to 0);
- "in" edge files the same with the destination first.

The header row stays first. Records with equal keys keep their input order:
the builders keep the first of equal keys and report the others.

Which folders are vertex types and edges, how many properties a vertex type
has and whether an edge type is rankable come from the schema files that the
loader writes before it runs this script: vertexes.schema and edges.schema in
the "schema" folder of [import] tmp_dir. Folders the schema does not name are
passed over, as the loader passes them over.

Sorting is done by zarn_sort (see loader_common.py), one process per file,
[sort] parallelism at once, within [sort] memory_budget_mb together.

While it sorts, the file .zarn_direct_load.unfinished_sort stays in the
sorted folder, left before anything is written there and removed only when
every file was sorted, as the loader leaves it around this script: a run of
the loader that converts without sorting stops at it, so a sort that failed
or was killed, by hand or by the loader, is never read as the whole input.

Exits with 0 when every file was sorted; otherwise prints what failed (file
and line) on standard error and exits with 1.
A SIGTERM or SIGINT is passed on to the running sorts, and the script exits
with 128 + its number once they ended. It ends with the loader, which asks
for that; started by hand it runs to its end, and its sorts end with it
(loader_common.script_main).
"""

import errno
import os
import stat
import sys

# The scripts folder may be read-only: no bytecode cache beside it.
sys.dont_write_bytecode = True
import loader_common as common  # noqa: E402

PROGRAM = "main.py"
# The loader's name for it; it looks for the name alone.
UNFINISHED_SORT_MARK = ".zarn_direct_load.unfinished_sort"


def _check_folders(raw, sorted_dir):
    raw_real = os.path.realpath(raw)
    sorted_real = os.path.realpath(sorted_dir)
    # The loader removes the sorted folder before this script runs, so raw
    # files inside it would be gone; and output inside the raw folder would
    # be read as input by a later run.
    if os.path.commonpath([raw_real, sorted_real]) in (raw_real, sorted_real):
        raise common.ScriptError(f"[sort] raw_csv_dir {raw!r} and [import] sorted_csv_dir {sorted_dir!r} must "
                                 "be separate folders, neither inside the other")


def _leave_mark(path):
    """Leaves the mark of an unfinished sort at `path`, as the loader does.

    The mark is opened as itself: a link in its place is never followed (it
    could make the script write into a file of the user's, or create one
    elsewhere), a FIFO does not block the open, and a file that has a second
    name elsewhere (a hard link) is not written either.
    """
    fault = None
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
    except OSError as e:
        # ENXIO: a FIFO that nobody reads, or a socket.
        fault = {errno.ELOOP: "is a symbolic link", errno.EISDIR: "is a directory",
                 errno.ENXIO: "is not a regular file"}.get(e.errno)
        if fault is None:
            raise
    else:
        try:
            st = os.fstat(fd)
            if stat.S_ISDIR(st.st_mode):
                fault = "is a directory"
            elif not stat.S_ISREG(st.st_mode):
                fault = "is not a regular file"
            elif st.st_nlink != 1:
                fault = "has more than one hard link"
            else:
                os.ftruncate(fd, 0)
                os.write(fd, f"{PROGRAM} (process {os.getpid()}) is sorting the csv files into this folder; while "
                             "this file is here, the sort has not finished\n".encode())
        finally:
            os.close(fd)
    if fault is not None:
        raise common.ScriptError(f"the mark of an unfinished sort {path!r} {fault}; only a regular file with a "
                                 "single link can mark the sort into [import] sorted_csv_dir: remove it and run "
                                 "again")


def _remove_mark(path):
    # The loader, which left it first, removes it as well: gone is no fault.
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _vertex_jobs(raw, sorted_dir, name, schema):
    folder = os.path.join(raw, name)
    if not os.path.isdir(folder):
        return []
    properties = schema.get("properties")
    if not isinstance(properties, list) or not properties:
        raise common.ScriptError(f"the vertex type {name!r} has no properties in vertexes.schema, so its oid "
                                 "field is not known")
    out_folder = os.path.join(sorted_dir, name)
    os.makedirs(out_folder, exist_ok=True)
    oid_column = str(len(properties) - 1)
    return [common.SortJob(os.path.join(folder, f), os.path.join(out_folder, f), "vertex",
                           ("--oid-column", oid_column))
            for f in common.csv_files(folder)]


def _edge_jobs(raw, sorted_dir, name, schema):
    folder = os.path.join(raw, name)
    if not os.path.isdir(folder):
        return []
    extra = ("--rankable",) if schema.get("rankable") is True else ()
    jobs = []
    for sub, order in (("out", "edge-out"), ("in", "edge-in")):
        in_folder = os.path.join(folder, sub)
        if not os.path.isdir(in_folder):
            print(f"edge {name!r} has no {sub!r} folder in the raw folder")
            continue
        out_folder = os.path.join(sorted_dir, name, sub)
        os.makedirs(out_folder, exist_ok=True)
        jobs += [common.SortJob(os.path.join(in_folder, f), os.path.join(out_folder, f), order, extra)
                 for f in common.csv_files(in_folder)]
    return jobs


def run(argv):
    start = common.start_sort_script(argv, PROGRAM)
    raw = common.path_setting(start.config, "sort", "raw_csv_dir")
    sorted_dir = start.sorted_dir
    if not os.path.isdir(raw):
        raise common.ScriptError(f"[sort] raw_csv_dir {raw!r} is not a folder")
    _check_folders(raw, sorted_dir)

    schema_dir = os.path.join(start.tmp_dir, "schema")
    vertexes = common.read_schema_file(os.path.join(schema_dir, "vertexes.schema"))
    edges = common.read_schema_file(os.path.join(schema_dir, "edges.schema"))

    os.makedirs(sorted_dir, exist_ok=True)
    mark = os.path.join(sorted_dir, UNFINISHED_SORT_MARK)
    _leave_mark(mark)
    jobs = []
    for name in sorted(vertexes):
        jobs += _vertex_jobs(raw, sorted_dir, common.plain_name(name, "vertex type"), vertexes[name])
    for name in sorted(edges):
        jobs += _edge_jobs(raw, sorted_dir, common.plain_name(name, "edge"), edges[name])
    for entry in sorted(os.listdir(raw)):
        if entry not in vertexes and entry not in edges:
            print(f"{os.path.join(raw, entry)!r} is not named by the schema: passed over")

    results = common.run_sort_jobs(jobs, start.settings)
    ok = common.report(results, PROGRAM)
    if ok:
        _remove_mark(mark)
        print(f"sorted {len(results)} csv files into {sorted_dir!r}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(common.script_main(PROGRAM, run, sys.argv))
