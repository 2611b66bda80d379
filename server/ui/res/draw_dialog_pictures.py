#!/usr/bin/env python3
"""Draws the pictures of the log search, modify-device and About dialogs.

Same flat look as draw_pictures.py and draw_config_pictures.py, whose canvas and plates it uses.
Run it from any folder to redraw them beside this script; the build only embeds the PNGs it wrote.
"""
import os

from draw_pictures import Canvas, DARK, WHITE, button_face

BLUE = (70, 96, 130, 255)
TEAL = (40, 128, 128, 255)
SLATE = (96, 104, 120, 255)


def main():
    out = os.path.dirname(os.path.abspath(__file__))

    def save(c, name):
        c.save(os.path.join(out, name))

    # Faces that the captions are drawn over: Search (177, 178), Export (223, 224), About's OK
    # (173, 174), next page (228, 229) and previous page (230, 231).
    for normal, hover, base in ((177, 178, BLUE), (223, 224, TEAL), (173, 174, BLUE),
                                (228, 229, SLATE), (230, 231, SLATE)):
        save(button_face(False, base), "bitmap%d.png" % normal)
        save(button_face(True, base), "bitmap%d.png" % hover)

    # The log search's title icon: a page with lines.
    c = Canvas(40, 26)
    c.polygon([(13, 4), (24, 4), (28, 8), (28, 22), (13, 22)], WHITE)
    c.polygon([(24, 4), (24, 8), (28, 8)], (200, 200, 200, 255))
    for y in (10, 14, 18):
        c.rect(15.5, y, 25.5, y + 1.5, DARK, 0.5)
    save(c, "bitmap227.png")

    # The About box's title icon: an "i" in a ring.
    c = Canvas(40, 26)
    c.ring(20, 13, 9, 7, WHITE)
    c.circle(20, 8.8, 1.5, WHITE)
    c.rect(18.9, 11.5, 21.1, 18.5, WHITE, 0.8)
    save(c, "bitmap208.png")

    # The picture beside the About texts: the program's camera on its plate.
    c = Canvas(44, 34)
    c.rect(2, 1, 42, 33, (46, 76, 120, 255), 6)
    c.rect(8, 11, 27, 25, WHITE, 2.5)
    c.polygon([(27, 16), (36, 11), (36, 25), (27, 20)], WHITE)
    c.circle(14, 18, 2.6, (220, 50, 40, 255))
    save(c, "bitmap216.png")

    # The help button's PNG images (normal 233, hover 234, pressed 235): a thin pill that the
    # blue caption is drawn over.
    for pid, fill, rim in ((233, (214, 218, 224, 255), (150, 156, 166, 255)),
                           (234, (226, 234, 250, 255), (60, 90, 200, 255)),
                           (235, (176, 192, 230, 255), (40, 60, 160, 255))):
        c = Canvas(52, 18)
        c.rect(0.5, 0.5, 51.5, 17.5, rim, 8)
        c.rect(1.8, 1.8, 50.2, 16.2, fill, 7)
        save(c, "png%d.png" % pid)


if __name__ == "__main__":
    main()
