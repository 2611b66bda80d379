#!/usr/bin/env python3
"""Draws the server window's pictures (button bitmaps, title strip, icons) as PNG files.

The pictures are ours: simple flat shapes, anti-aliased by 4x4 supersampling. Run it from any
folder to redraw them beside this script; the build only embeds the PNGs it wrote.
"""
import math
import os
import struct
import zlib

SS = 4  # samples per pixel side


def png(path, w, h, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [0.0] * (w * h * 4)  # premultiplied RGBA, 0..1

    def shape(self, inside, color, box=None):
        r, g, b, a = [c / 255.0 for c in color]
        x0, y0, x1, y1 = box or (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        if inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS):
                            hits += 1
                if not hits:
                    continue
                cov = a * hits / (SS * SS)
                i = (y * self.w + x) * 4
                p = self.px
                p[i] = r * cov + p[i] * (1 - cov)
                p[i + 1] = g * cov + p[i + 1] * (1 - cov)
                p[i + 2] = b * cov + p[i + 2] * (1 - cov)
                p[i + 3] = cov + p[i + 3] * (1 - cov)

    def circle(self, cx, cy, radius, color):
        self.shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius, color,
                   (cx - radius - 1, cy - radius - 1, cx + radius + 1, cy + radius + 1))

    def ring(self, cx, cy, r_out, r_in, color, gap=None):
        def inside(x, y):
            d = (x - cx) ** 2 + (y - cy) ** 2
            if not (r_in * r_in <= d <= r_out * r_out):
                return False
            if gap:
                ang = math.degrees(math.atan2(x - cx, cy - y))
                return abs(ang) > gap
            return True
        self.shape(inside, color, (cx - r_out - 1, cy - r_out - 1, cx + r_out + 1, cy + r_out + 1))

    def rect(self, x0, y0, x1, y1, color, radius=0.0):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            if radius <= 0:
                return True
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
        self.shape(inside, color, (x0 - 1, y0 - 1, x1 + 1, y1 + 1))

    def polygon(self, pts, color):
        def inside(x, y):
            c = False
            j = len(pts) - 1
            for i in range(len(pts)):
                xi, yi = pts[i]
                xj, yj = pts[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    c = not c
                j = i
            return c
        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]
        self.shape(inside, color, (min(xs) - 1, min(ys) - 1, max(xs) + 1, max(ys) + 1))

    def line(self, x0, y0, x1, y1, width, color):
        dx, dy = x1 - x0, y1 - y0
        n = math.hypot(dx, dy) or 1.0
        ox, oy = -dy / n * width / 2, dx / n * width / 2
        self.polygon([(x0 + ox, y0 + oy), (x1 + ox, y1 + oy), (x1 - ox, y1 - oy),
                      (x0 - ox, y0 - oy)], color)

    def vgradient(self, top, bottom):
        for y in range(self.h):
            t = y / max(1, self.h - 1)
            col = [top[k] + (bottom[k] - top[k]) * t for k in range(3)]
            for x in range(self.w):
                i = (y * self.w + x) * 4
                self.px[i:i + 4] = [col[0] / 255.0, col[1] / 255.0, col[2] / 255.0, 1.0]

    def save(self, path):
        out = []
        for i in range(0, len(self.px), 4):
            r, g, b, a = self.px[i:i + 4]
            if a > 0:
                r, g, b = r / a, g / a, b / a
            out += [int(round(min(1.0, v) * 255)) for v in (r, g, b, a)]
        png(path, self.w, self.h, out)


WHITE = (255, 255, 255, 255)
DARK = (40, 48, 58, 255)
BUTTON = 44  # button bitmap size


def plate(c, hover, base):
    """The rounded plate behind a button's symbol; brighter with a light rim under the mouse."""
    if hover:
        c.rect(1, 1, BUTTON - 1, BUTTON - 1, (255, 255, 255, 200), 9)
        c.rect(3, 3, BUTTON - 3, BUTTON - 3, tuple(min(255, v + 30) for v in base[:3]) + (255,), 8)
    else:
        c.rect(3, 3, BUTTON - 3, BUTTON - 3, base, 8)


FACE_W, FACE_H = 120, 26  # a dialog button's face; the button draws it to its own size


def lighter(color, amount):
    """The colour moved towards white by amount (0 keeps it, 1 is white)."""
    return tuple(int(round(v + (255 - v) * amount)) for v in color[:3]) + (255,)


def button_face(hover, base):
    """A dialog button's face, which its black caption is drawn over: a light plate of the
    button's colour with a rim and a lighter upper half, brighter and with a stronger rim under
    the mouse or pressed. Corners and rim stay within six pixels, which the button keeps when it
    stretches the face to its own size."""
    c = Canvas(FACE_W, FACE_H)
    c.rect(0.5, 0.5, FACE_W - 0.5, FACE_H - 0.5, base if hover else lighter(base, 0.3), 5)
    c.rect(2, 2, FACE_W - 2, FACE_H - 2, lighter(base, 0.62 if hover else 0.5), 3.5)
    c.rect(3, 3, FACE_W - 3, FACE_H / 2, (255, 255, 255, 80 if hover else 60), 2.5)
    return c


def sym_start(c):
    c.polygon([(16, 12), (16, 32), (32, 22)], WHITE)


def sym_stop(c):
    c.rect(14, 14, 30, 30, WHITE, 2)


def sym_config(c):
    cx = cy = BUTTON / 2
    for k in range(8):
        a = k * math.pi / 4
        c.line(cx + math.cos(a) * 6, cy + math.sin(a) * 6, cx + math.cos(a) * 13,
               cy + math.sin(a) * 13, 5, WHITE)
    c.ring(cx, cy, 10, 4, WHITE)


def sym_plan(c):
    c.rect(11, 13, 33, 33, WHITE, 2)
    c.rect(11, 13, 33, 18, DARK[:3] + (90,), 0)
    for x in (15, 29):
        c.rect(x - 1, 9, x + 1.5, 16, WHITE, 1)
    for row in range(2):
        for col in range(3):
            x, y = 14 + col * 6.5, 21 + row * 5.5
            c.rect(x, y, x + 4, y + 3.5, DARK, 0.5)


def sym_search(c):
    c.ring(19, 19, 9, 6, WHITE)
    c.line(25, 25, 33, 33, 5, WHITE)


def sym_about(c):
    c.ring(22, 22, 13, 10.5, WHITE)
    c.circle(22, 15.5, 2.2, WHITE)
    c.rect(20.2, 19.5, 23.8, 30, WHITE, 1)


def sym_exit(c):
    c.ring(22, 23, 11, 8, WHITE, gap=35)
    c.rect(20.5, 9, 23.5, 22, WHITE, 1.5)


def sym_log(c):
    c.polygon([(13, 9), (27, 9), (32, 14), (32, 35), (13, 35)], WHITE)
    c.polygon([(27, 9), (27, 14), (32, 14)], (200, 200, 200, 255))
    for y in (18, 23, 28):
        c.rect(16, y, 29, y + 2, DARK, 0.5)


BUTTONS = [
    # (normal id, hover id, symbol, plate colour)
    (158, 159, sym_start, (46, 140, 72, 255)),
    (181, 182, sym_stop, (186, 52, 46, 255)),
    (169, 170, sym_config, (70, 96, 130, 255)),
    (164, 165, sym_plan, (70, 96, 130, 255)),
    (166, 167, sym_search, (70, 96, 130, 255)),
    (162, 163, sym_about, (70, 96, 130, 255)),
    (183, 184, sym_exit, (120, 70, 70, 255)),
    (225, 226, sym_log, (70, 96, 130, 255)),
]


def camera(c, s, color):
    """A small video camera, scaled to an s-by-s picture."""
    k = s / 24.0
    c.rect(2 * k, 7 * k, 16 * k, 18 * k, color, 2 * k)
    c.polygon([(16 * k, 11 * k), (22 * k, 7.5 * k), (22 * k, 17.5 * k), (16 * k, 14 * k)], color)
    c.circle(6 * k, 12.5 * k, 2 * k, (255, 255, 255, 255) if color != WHITE else DARK)


def main():
    out = os.path.dirname(os.path.abspath(__file__))
    for normal, hover, symbol, base in BUTTONS:
        for pid, is_hover in ((normal, False), (hover, True)):
            c = Canvas(BUTTON, BUTTON)
            plate(c, is_hover, base)
            symbol(c)
            c.save(os.path.join(out, "bitmap%d.png" % pid))

    strip = Canvas(64, 28)
    strip.vgradient((58, 92, 138), (26, 48, 82))
    strip.save(os.path.join(out, "bitmap168.png"))

    logo = Canvas(24, 24)
    camera(logo, 24, WHITE)
    logo.save(os.path.join(out, "bitmap207.png"))

    # Title-strip buttons: close (145 normal, 146 hover) and minimise (147, 148).
    for pid, hover, close in ((145, False, True), (146, True, True), (147, False, False),
                              (148, True, False)):
        c = Canvas(20, 20)
        if hover:
            c.rect(0.5, 0.5, 19.5, 19.5, (200, 60, 50, 255) if close else (255, 255, 255, 90), 3)
        if close:
            c.line(6, 6, 14, 14, 2.2, WHITE)
            c.line(14, 6, 6, 14, 2.2, WHITE)
        else:
            c.rect(5, 12, 15, 14.2, WHITE, 0.6)
        c.save(os.path.join(out, "icon%d.png" % pid))

    icon = Canvas(64, 64)
    icon.rect(2, 2, 62, 62, (46, 76, 120, 255), 12)
    c = icon
    c.rect(12, 22, 40, 44, WHITE, 4)
    c.polygon([(40, 29), (53, 21), (53, 45), (40, 37)], WHITE)
    c.circle(21, 33, 4.5, (220, 50, 40, 255))
    icon.save(os.path.join(out, "icon185.png"))


if __name__ == "__main__":
    main()
