#!/usr/bin/env python3
"""Draws the desktop front end's images and writes them as XPM arrays to
app/gui/ZavoImageData.inc (compiled into app_gui by ZavoImages.cpp).
  scripts/gui-images.py
Each image is a grid of palette letters; '.' is transparent."""
import math
import os

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BLACK = "#000000"
WHITE = "#FFFFFF"


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [["." for _ in range(size)] for _ in range(size)]

    def set(self, x, y, c):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.px[y][x] = c

    def get(self, x, y):
        return self.px[y][x]

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, c)

    def pattern(self, rows, c, dx=0, dy=0, scale=1):
        for y, row in enumerate(rows):
            for x, ch in enumerate(row):
                if ch == "#":
                    for sy in range(scale):
                        for sx in range(scale):
                            self.set(dx + x * scale + sx, dy + y * scale + sy, c)

    def line(self, x0, y0, x1, y1, c, width=1):
        n = max(abs(x1 - x0), abs(y1 - y0))
        for i in range(n + 1):
            x = round(x0 + (x1 - x0) * i / n)
            y = round(y0 + (y1 - y0) * i / n)
            for w in range(width):
                self.set(x + w, y, c)

    def disc(self, cx, cy, r, c):
        for y in range(self.size):
            for x in range(self.size):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.set(x, y, c)

    def arc(self, cx, cy, r, a0, a1, c):
        for y in range(self.size):
            for x in range(self.size):
                d = math.hypot(x + 0.5 - cx, cy - (y + 0.5))
                a = math.degrees(math.atan2(cy - (y + 0.5), x + 0.5 - cx))
                if abs(d - r) <= 0.6 and a0 <= a <= a1:
                    self.set(x, y, c)


HANDSET = [
    "................",
    "................",
    ".###............",
    "####............",
    "####............",
    ".##.............",
    ".##.............",
    ".###............",
    "..###...........",
    "...###..........",
    "....####..##....",
    ".....#######....",
    "......######....",
    "........###.....",
]

# Glyphs cut out of the 32 x 32 state icons (drawn at twice the size).
GLYPH_I = ["##", "##", "..", "##", "##", "##", "##", "##", "##"]
GLYPH_Q = [".###.", "##.##", "...##", "..##.", ".##..", ".##..", ".....", ".##..", ".##.."]
GLYPH_X = ["##", "##", "##", "##", "##", "##", "..", "##", "##"]


def handset(color):
    c = Canvas(16)
    c.pattern(HANDSET, "h")
    return c, {"h": color}


def menu():
    c = Canvas(16)
    for y in (3, 7, 11):
        c.rect(2, y, 13, y + 1, "k")
    return c, {"k": BLACK}


def microphone(crossed):
    c = Canvas(16)
    c.rect(6, 1, 9, 8, "k")
    for x, y in ((6, 1), (9, 1), (6, 8), (9, 8)):
        c.set(x, y, ".")
    c.rect(4, 6, 4, 8, "k")
    c.rect(11, 6, 11, 8, "k")
    c.rect(5, 9, 5, 9, "k")
    c.rect(10, 9, 10, 9, "k")
    c.rect(6, 10, 9, 10, "k")
    c.rect(7, 11, 8, 13, "k")
    c.rect(5, 14, 10, 14, "k")
    if crossed:
        c.line(1, 1, 13, 13, "k", 2)
    return c, {"k": BLACK}


def hangup():
    c = Canvas(16)
    c.line(2, 2, 12, 12, "k", 2)
    c.line(12, 2, 2, 12, "k", 2)
    return c, {"k": BLACK}


def incoming():
    c, pal = handset(BLACK)
    c.line(14, 1, 9, 6, "r", 2)
    c.rect(9, 6, 12, 6, "r")
    c.rect(9, 3, 9, 6, "r")
    pal["r"] = "#E21200"
    return c, pal


def outgoing():
    c, pal = handset(BLACK)
    c.line(9, 6, 14, 1, "b", 1)
    c.line(8, 6, 13, 1, "b", 1)
    c.rect(11, 1, 14, 1, "b")
    c.rect(14, 1, 14, 4, "b")
    pal["b"] = "#004EEC"
    return c, pal


def connected():
    c, pal = handset(BLACK)
    c.arc(8, 8, 4, 15, 75, "h")
    c.arc(8, 8, 7, 15, 75, "h")
    return c, pal


def held():
    c, pal = handset(BLACK)
    c.rect(10, 1, 11, 6, "h")
    c.rect(13, 1, 14, 6, "h")
    return c, pal


def keypad():
    c = Canvas(16)
    for row in range(3):
        for col in range(3):
            c.rect(1 + col * 5, row * 4, 3 + col * 5, 2 + row * 4, "k")
    c.rect(6, 12, 8, 14, "k")
    return c, {"k": BLACK}


def blank():
    return Canvas(32), {}


def state_disc(color, glyph, cut_width):
    c = Canvas(32)
    c.disc(16, 16, 14.5, "s")
    w = len(glyph[0]) * 2
    c.pattern(glyph, ".", dx=16 - w // 2, dy=7, scale=2)
    return c, {"s": color}


def state_triangle(color, glyph):
    c = Canvas(32)
    for y in range(3, 30):
        half = (y - 3) * 15 / 26
        for x in range(32):
            if abs(x + 0.5 - 16) <= half + 0.5:
                c.set(x, y, "s")
    c.pattern(glyph, ".", dx=16 - len(glyph[0]), dy=10, scale=2)
    return c, {"s": color}


def logo():
    c = Canvas(32)
    c.disc(16, 16, 15.5, "o")
    c.pattern(HANDSET, "w", dx=1, dy=2, scale=2)
    for y in range(32):
        for x in range(32):
            if c.get(x, y) == "w" and (x + 0.5 - 16) ** 2 + (y + 0.5 - 16) ** 2 > 13.5 ** 2:
                c.set(x, y, "o")
    return c, {"o": "#E8501E", "w": WHITE}


IMAGES = [
    ("menu", menu()),
    ("microphone", microphone(False)),
    ("muted_microphone", microphone(True)),
    ("idle_handset", handset("#8B9199")),
    ("hangup", hangup()),
    ("incoming", incoming()),
    ("outgoing", outgoing()),
    ("connected", connected()),
    ("held", held()),
    ("keypad", keypad()),
    ("blank_icon", blank()),
    ("ready_icon", state_disc("#5EA515", GLYPH_I, 2)),
    ("trying_icon", state_disc("#004DEC", GLYPH_Q, 5)),
    ("retrying_icon", state_triangle("#EDA008", GLYPH_X)),
    ("failed_icon", state_disc("#E21100", GLYPH_X, 2)),
    ("korvane_logo", logo()),
]


def xpm(name, canvas, palette):
    colors = [(".", "None")] + sorted(palette.items())
    lines = ['static const char* const xpm_%s[] = {' % name,
             '    "%d %d %d 1",' % (canvas.size, canvas.size, len(colors))]
    for key, value in colors:
        lines.append('    "%s c %s",' % (key, value))
    for row in canvas.px:
        lines.append('    "%s",' % "".join(row))
    lines[-1] = lines[-1].rstrip(",")
    lines.append("};")
    return "\n".join(lines)


out = ["// Generated by scripts/gui-images.py: the front end's images as XPM arrays ('.' is",
       "// transparent). Edit the script, not this file.", ""]
for name, (canvas, palette) in IMAGES:
    out.append(xpm(name, canvas, palette))
    out.append("")
with open(os.path.join(root, "app", "gui", "ZavoImageData.inc"), "w") as f:
    f.write("\n".join(out))
