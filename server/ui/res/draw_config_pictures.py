#!/usr/bin/env python3
"""Draws the recording settings dialog's pictures (disk buttons, Save and Cancel, title icon).

Same flat look as draw_pictures.py, whose canvas it uses. Run it from any folder to redraw them
beside this script; the build only embeds the PNGs it wrote.
"""
import os

from draw_pictures import Canvas, DARK, WHITE, button_face

BLUE = (70, 96, 130, 255)
GREEN = (46, 140, 72, 255)
RED = (186, 52, 46, 255)


def brighter(color):
    return tuple(min(255, v + 30) for v in color[:3]) + (255,)


def wide_plate(c, hover, base):
    """A rounded plate filling the picture; brighter with a light rim under the mouse."""
    if hover:
        c.rect(0.5, 0.5, c.w - 0.5, c.h - 0.5, (255, 255, 255, 200), 6)
        c.rect(2, 2, c.w - 2, c.h - 2, brighter(base), 5)
    else:
        c.rect(2, 2, c.w - 2, c.h - 2, base, 5)


def arrow(c, pointing_left):
    """A disk moving between the lists: left to the recording disks, right back out."""
    cy = c.h / 2
    mid = c.w / 2
    if pointing_left:
        c.polygon([(mid - 16, cy), (mid - 4, cy - 8), (mid - 4, cy + 8)], WHITE)
        c.rect(mid - 5, cy - 3, mid + 16, cy + 3, WHITE, 1)
    else:
        c.polygon([(mid + 16, cy), (mid + 4, cy - 8), (mid + 4, cy + 8)], WHITE)
        c.rect(mid - 16, cy - 3, mid + 5, cy + 3, WHITE, 1)


def main():
    out = os.path.dirname(os.path.abspath(__file__))

    def save(c, pid):
        c.save(os.path.join(out, "bitmap%d.png" % pid))

    # Add (218 normal, 219 hover) and Delete (220 normal, 217 hover): the picture is the button.
    for pid, hover, left in ((218, False, True), (219, True, True), (220, False, False),
                             (217, True, False)):
        c = Canvas(72, 26)
        wide_plate(c, hover, BLUE)
        arrow(c, left)
        save(c, pid)

    # Save (156, 157) and Cancel (171, 172): faces that the caption is drawn over.
    for pid, hover, base in ((156, False, GREEN), (157, True, GREEN), (171, False, RED),
                             (172, True, RED)):
        save(button_face(hover, base), pid)

    # The title strip's icon: a small disk drive.
    c = Canvas(40, 26)
    c.rect(6, 7, 34, 20, WHITE, 3)
    c.rect(9, 14, 27, 16.5, DARK, 1)
    c.circle(30, 15.3, 1.8, (46, 200, 90, 255))
    save(c, 211)


if __name__ == "__main__":
    main()
