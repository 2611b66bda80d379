#!/usr/bin/env python3
"""Draws the device and plan dialog's title icon (its Search button shares the log search's
face, drawn by draw_dialog_pictures.py).

Same flat look as draw_config_pictures.py. Run it from any folder to redraw them beside this
script; the build only embeds the PNGs it wrote.
"""
import os

from draw_pictures import Canvas, DARK, WHITE


def main():
    out = os.path.dirname(os.path.abspath(__file__))

    def save(c, pid):
        c.save(os.path.join(out, "bitmap%d.png" % pid))

    # The title strip's icon: a camera beside a clock face, a device and its plan.
    c = Canvas(40, 26)
    c.rect(3, 8, 20, 19, WHITE, 2)
    c.polygon([(20, 11.5), (25, 8.5), (25, 18.5), (20, 15.5)], WHITE)
    c.circle(11.5, 13.5, 3, DARK)
    c.circle(32, 13.5, 6.5, WHITE)
    c.line(32, 13.5, 32, 9, 1.3, DARK)
    c.line(32, 13.5, 35, 15, 1.3, DARK)
    save(c, 209)


if __name__ == "__main__":
    main()
