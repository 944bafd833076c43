#!/usr/bin/env python3
"""Sorts the loader's encoded index files into the form the index SST builders read.

Usage: index.py CONFIG

CONFIG is the loader's TOML configuration. Every file whose name ends in
".csv" in a folder indexes/<index> of [import] tmp_dir is sorted into
indexes/<index> of [import] sorted_csv_dir under the same name
(<stem>_<index>.csv, by which the loader maps it back to its vertex type).

An encoded index file has no header row; each record holds one key field
(normal index) or one or more key fields and the vertex's _oid last
(primary-key index); a key field lists the key bytes as decimal numbers
joined by ", ". The sorted form starts with a header row ("index_key", then
"index_key_2" ... and "_oid" for more fields), then the records in ascending
unsigned byte order of the first key field (a proper prefix first), every
key field rewritten without blanks ("0,0,7"), the _oid as it was. Records
with equal keys keep their input order, so the builder, which refuses a
repeated key, keeps the first one. An encoded file without records gives no
sorted file: it would give no index entry either.

Each index folder is written anew beside the old one and then put in its
place, so an index is never half replaced; a sorted index folder whose index
is no longer in the encoded folder is removed, so only this run's indexes
remain. A symbolic link in the place of indexes in the sorted folder is
refused before anything is written: those removals would reach into the
folder it names.

Sorting is done by zarn_sort (see loader_common.py), one process per file,
[sort] parallelism at once, within [sort] memory_budget_mb together.

Exits with 0 when every file was sorted; otherwise prints what failed (file
and line) on standard error and exits with 1, and the failed indexes keep
what an earlier run left.
A SIGTERM or SIGINT is passed on to the running sorts, and the script exits
with 128 + its number once they ended. It ends with the loader, which asks
for that; started by hand it runs to its end, and its sorts end with it
(loader_common.script_main).
"""

import os
import shutil
import sys
import tempfile

# The scripts folder may be read-only: no bytecode cache beside it.
sys.dont_write_bytecode = True
import loader_common as common  # noqa: E402

PROGRAM = "index.py"


def _replace_folder(staging, final):
    """Puts `staging` in the place of `final` (which may exist)."""
    old = None
    if os.path.lexists(final):
        old = tempfile.mkdtemp(prefix=f".{os.path.basename(final)}.old-", dir=os.path.dirname(final))
        os.rmdir(old)
        os.rename(final, old)
    try:
        os.rename(staging, final)
    except OSError:
        if old is not None:
            os.rename(old, final)
        raise
    if old is not None:
        shutil.rmtree(old)


def run(argv):
    start = common.start_sort_script(argv, PROGRAM)
    encoded_root = os.path.join(start.tmp_dir, "indexes")
    sorted_root = os.path.join(start.sorted_dir, "indexes")
    # The loader refuses one before its work as well; one may have appeared since.
    if os.path.islink(sorted_root):
        raise common.ScriptError(f"{sorted_root!r} is a symbolic link; the sorted indexes go into a folder of "
                                 f"their own in [import] sorted_csv_dir {start.sorted_dir!r}: remove the link and "
                                 "run again")
    names = []
    if os.path.isdir(encoded_root):
        names = [n for n in sorted(os.listdir(encoded_root)) if os.path.isdir(os.path.join(encoded_root, n))]
    os.makedirs(sorted_root, exist_ok=True)

    staging = {}
    jobs = []
    try:
        for name in names:
            common.plain_name(name, "index")
            folder = os.path.join(encoded_root, name)
            staging[name] = tempfile.mkdtemp(prefix=f".{name}.sorting-", dir=sorted_root)
            jobs += [common.SortJob(os.path.join(folder, f), os.path.join(staging[name], f), "index")
                     for f in common.csv_files(folder)]

        results = common.run_sort_jobs(jobs, start.settings)
        ok = common.report(results, PROGRAM) and len(results) == len(jobs)
        done = {r.job for r in results if r.ok}
        replaced = 0
        for name in names:
            if all(j in done for j in jobs if os.path.dirname(j.output) == staging[name]):
                _replace_folder(staging.pop(name), os.path.join(sorted_root, name))
                replaced += 1
        # Only indexes of this run stay; a failed one keeps its earlier files.
        ours = set(names)
        for entry in sorted(os.listdir(sorted_root)):
            path = os.path.join(sorted_root, entry)
            if entry not in ours and not entry.startswith(".") and os.path.isdir(path):
                shutil.rmtree(path)
                print(f"removed {path!r}: its index has no encoded files in this run")
    finally:
        for path in staging.values():
            shutil.rmtree(path, ignore_errors=True)

    if ok:
        print(f"sorted {len(results)} encoded index files of {replaced} indexes into {sorted_root!r}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(common.script_main(PROGRAM, run, sys.argv))
