#!/usr/bin/env python3
"""Draws the applications' pictures into their catalogues, <application>/.../assets/images/<name>.png
(zidi_pictures.py: Ferrodock Zidi's; fduiservice_pictures.py: FDUIService's), and their icons into
the installed data's icon theme (icons.py). The files are committed, so a build needs no Python.
Run it after changing a picture:

    python3 tools/pictures/generate.py [name...]

Without names it draws every picture and icon; a name is "<folder>/<picture>" as printed.
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing beside the sources

import fduiservice_pictures  # noqa: E402
import icons  # noqa: E402
import zidi_pictures  # noqa: E402
from png import write_png  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CATALOGUES = (zidi_pictures, fduiservice_pictures)


def main(wanted):
    for catalogue in CATALOGUES:
        for name in sorted(catalogue.PICTURES):
            label = catalogue.FOLDER + "/" + name
            if wanted and label not in wanted:
                continue
            width, height, pixel = catalogue.PICTURES[name]
            write_png(os.path.join(ROOT, catalogue.FOLDER, name + ".png"), width, height, pixel, catalogue.SAMPLES)
            print(label)
    theme = os.path.join(ROOT, icons.THEME)
    for icon in icons.ICONS:
        for size in icons.SIZES:
            label = "%s/%dx%d/apps/%s" % (icons.THEME, size, size, icon.id)
            if wanted and label not in wanted:
                continue
            write_png(os.path.join(ROOT, label + ".png"), size, size, icon.pixel(size), icon.samples)
            print(label)
        label = "%s/scalable/apps/%s" % (icons.THEME, icon.id)
        if not wanted or label in wanted:
            os.makedirs(os.path.join(theme, "scalable", "apps"), exist_ok=True)
            with open(os.path.join(ROOT, label + ".svg"), "w") as f:
                f.write(icon.svg())
            print(label)


if __name__ == "__main__":
    main(set(sys.argv[1:]))
