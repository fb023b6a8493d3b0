#!/usr/bin/env python3
"""Writes the benchmark's source data, the same bytes for the same arguments.

  make_data.py flat DIR COUNT SIZE_BYTES SEED
      COUNT files of SIZE_BYTES in one folder.
  make_data.py tree DIR COUNT MAX_BYTES SEED
      COUNT files spread over 100 folders in 3 levels (4 x 4 x 5) and the top. Sizes run from 0 to
      MAX_BYTES, most of them small as in real trees: MAX_BYTES * u^5 for uniform u (median
      MAX_BYTES / 32, mean MAX_BYTES / 6), about 2 % empty, one file of exactly MAX_BYTES.
"""

import os
import random
import sys


def write(path, rng, size):
    with open(path, "wb") as out:
        left = size
        while left:
            piece = min(left, 1 << 20)
            out.write(rng.randbytes(piece))
            left -= piece


def flat(top, count, size, rng):
    os.makedirs(top)
    width = len(str(count))
    for i in range(1, count + 1):
        write(os.path.join(top, f"file{i:0{width}d}.bin"), rng, size)


def tree(top, count, max_bytes, rng):
    folders = [""]
    for a in range(4):
        first = f"section-{a}"
        folders.append(first)
        for b in range(4):
            second = f"{first}/part {b}"
            folders.append(second)
            for c in range(5):
                folders.append(f"{second}/group-{c}")
    for folder in folders:
        os.makedirs(os.path.join(top, folder), exist_ok=True)
    extensions = [".html", ".css", ".js", ".jpg", ".png", ".pdf", ".txt", ".json"]
    for i in range(count):
        folder = rng.choice(folders)
        if i == 0:
            size = max_bytes
        elif rng.random() < 0.02:
            size = 0
        else:
            size = int(max_bytes * rng.random() ** 5)
        name = f"item-{i:05d}{rng.choice(extensions)}"
        write(os.path.join(top, folder, name), rng, size)


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("flat", "tree"):
        sys.exit(__doc__)
    kind, top, count, size, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(seed)
    (flat if kind == "flat" else tree)(top, count, size, rng)


main()
