#!/usr/bin/env python3
"""Builds a source tree for the directory scan benchmark and an up-to-date
copy of it.

  scan_tree.py DIR FILES [PER_DIR]

makes DIR/src with FILES small files, PER_DIR files in each directory (all in
one directory when PER_DIR is 0 or missing), spread over two levels of
subdirectories, and DIR/dst as an exact copy with the same modification
times, so that a run finds nothing to do. Half the names are valid DOS names,
half are long host names that the DOS view shows under an alias.
"""
import os
import shutil
import sys


def main():
    root = sys.argv[1]
    files = int(sys.argv[2])
    per_dir = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    src = os.path.join(root, "src")
    dst = os.path.join(root, "dst")
    for d in (src, dst):
        if os.path.exists(d):
            shutil.rmtree(d)
    os.makedirs(src)
    when = 1700000000  # an even second, before every run
    if per_dir <= 0:
        per_dir = files
    dirs = (files + per_dir - 1) // per_dir
    made = 0
    for d in range(dirs):
        if dirs == 1:
            here = src
        else:
            # Two levels: at most 100 directories in each.
            here = os.path.join(src, "d%03d" % (d // 100), "sub%04d" % d)
        os.makedirs(here, exist_ok=True)
        for i in range(min(per_dir, files - made)):
            n = made + i
            name = ("f%07d.txt" % n) if n % 2 == 0 else ("Long file name %07d.data" % n)
            path = os.path.join(here, name)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, b"contents of %d\n" % n)
            os.close(fd)
            os.utime(path, (when, when))
        made += min(per_dir, files - made)
    shutil.copytree(src, dst, copy_function=shutil.copy2)
    print("%d files in %d directories" % (made, dirs))


if __name__ == "__main__":
    main()
