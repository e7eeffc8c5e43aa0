#!/usr/bin/env python3
"""Draws the progress window's bitmaps: the skin "Skyvane_downloader.bmp" and the resources
res/bitmap_<id>.bmp, res/icon_128.bmp and its Windows form res/icon_128.ico. Plain Python, no imaging library: every pixel comes from
the functions below, so the pictures can be read and changed here and regenerated with
    python3 assets/generate_assets.py
Magenta (FF00FF) in the skin is cut away from the window; green (00FF00) in a button image is its
transparent colour."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MAGENTA = (0xFF, 0x00, 0xFF)
GREEN = (0x00, 0xFF, 0x00)

SKIN_W, SKIN_H = 460, 150
BAR_X, BAR_Y, BAR_W, BAR_H = 121, 91, 315, 12  # where the dialog places its progress bar
FILL_W, FILL_H = 355, 36
STRIPE_PERIOD = 19  # the bar's animation has 19 frames: the stripes repeat every 19 pixels


def write_bmp(path, width, height, pixel, palette=None):
    """Writes a bottom-up BMP: 24-bit from pixel(x, y) -> (r, g, b), or 8-bit when a palette is given
    (pixel then returns a palette index)."""
    bits = 8 if palette else 24
    row = ((width * bits // 8) + 3) & ~3
    colours = len(palette) if palette else 0
    offset = 14 + 40 + colours * 4
    data = bytearray()
    for y in range(height - 1, -1, -1):
        line = bytearray()
        for x in range(width):
            if palette:
                line.append(pixel(x, y))
            else:
                r, g, b = pixel(x, y)
                line += bytes((b, g, r))
        line += bytes(row - len(line))
        data += line
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(data), 2835, 2835, colours, 0))
        for r, g, b in palette or []:
            f.write(bytes((b, g, r, 0)))
        f.write(data)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def inside_rounded(x, y, w, h, r):
    """True when pixel (x, y) lies inside a w x h rectangle with corners of radius r."""
    cx = min(max(x, r), w - 1 - r)
    cy = min(max(y, r), h - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


# ---- the skin ----
PANEL_TOP, PANEL_BOTTOM = (0xF5, 0xF8, 0xFC), (0xD9, 0xE3, 0xEF)
HEADER_TOP, HEADER_BOTTOM = (0x1B, 0x3F, 0x7A), (0x2B, 0x62, 0xB8)
BORDER = (0x14, 0x30, 0x5E)


def panel(y):
    return mix(PANEL_TOP, PANEL_BOTTOM, y / (SKIN_H - 1))


def skin(x, y):
    if not inside_rounded(x, y, SKIN_W, SKIN_H, 18):
        return MAGENTA
    if not inside_rounded(x - 2, y - 2, SKIN_W - 4, SKIN_H - 4, 16) or x < 2 or y < 2:
        return BORDER
    # The shield: a disc with a check mark, left of the texts.
    dx, dy = x - 62, y - 80
    d = math.hypot(dx, dy)
    if d <= 40:
        if d >= 34:
            return (0xFF, 0xFF, 0xFF)
        # the check: two thick strokes
        if (abs((y - 80) - (x - 48)) <= 4 and 44 <= x <= 58) or (abs((y - 94) + (x - 58)) <= 4 and 56 <= x <= 80):
            return (0xFF, 0xFF, 0xFF)
        return mix(HEADER_BOTTOM, HEADER_TOP, (dy + 34) / 68)
    if y < 48:
        return mix(HEADER_TOP, HEADER_BOTTOM, y / 47)
    if y < 51:
        return (0x7F, 0xB2, 0xF0)
    return panel(y)


# ---- the progress bar's fill bitmap 201 ----
GROOVE, GROOVE_EDGE = (0xC9, 0xD3, 0xDE), (0xA4, 0xB0, 0xBE)
FILL_LIGHT, FILL_DARK = (0x3C, 0xC2, 0x3C), (0x2A, 0x98, 0x2A)


def bar(x, y):
    if y < 12:  # the empty bar
        return GROOVE_EDGE if y in (0, 11) else GROOVE
    if y < 24:  # the fill: diagonal stripes, one period = one animation cycle
        return FILL_LIGHT if (x + (y - 12)) % STRIPE_PERIOD < 10 else FILL_DARK
    # End pixels: the left end shows the skin behind the bar, the right end of the fill the groove.
    j = y - 24
    if x < 10:
        return skin(BAR_X + x, BAR_Y + j)
    return GROOVE_EDGE if j in (0, 11) else GROOVE


# ---- the buttons: 90 x 22 images, green is transparent ----
# The dialog shows the button 90 x 15, so the face fills the top 15 rows and the rows below it are
# the mask colour: nothing visible is cut off.
BUTTON_FACE_H = 15


def button(top, bottom, edge):
    def pixel(x, y):
        if y >= BUTTON_FACE_H or not inside_rounded(x, y, 90, BUTTON_FACE_H, 5):
            return GREEN
        if not inside_rounded(x - 1, y - 1, 88, BUTTON_FACE_H - 2, 4) or x == 0 or y == 0:
            return edge
        return mix(top, bottom, y / (BUTTON_FACE_H - 1))
    return pixel


BUTTONS = {
    205: button((0x4A, 0x86, 0xE0), (0x23, 0x58, 0xAE), (0x12, 0x34, 0x6C)),  # normal
    206: button((0x1C, 0x4A, 0x96), (0x2C, 0x62, 0xB8), (0x0C, 0x24, 0x50)),  # pushed
    204: button((0x6A, 0xA6, 0xF6), (0x35, 0x72, 0xCC), (0x12, 0x34, 0x6C)),  # hover
    203: button((0xA9, 0xB1, 0xBB), (0x8B, 0x94, 0x9F), (0x6A, 0x72, 0x7C)),  # disabled
}

# ---- the hidden "Min" button: 16 x 16, 8-bit ----
MIN_PALETTE = [GREEN, (0x23, 0x58, 0xAE), (0xFF, 0xFF, 0xFF), (0x4A, 0x86, 0xE0)]


def minimise(face):
    def pixel(x, y):
        if not inside_rounded(x, y, 16, 16, 3):
            return 0
        if 4 <= x <= 11 and 10 <= y <= 11:
            return 2
        return face
    return pixel


def write_png(path, width, height, pixel):
    """Writes an RGBA PNG from pixel(x, y) -> (r, g, b); magenta becomes transparent."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter: none
        for x in range(width):
            colour = pixel(x, y)
            raw += bytes(colour) + (b"\x00" if colour == MAGENTA else b"\xff")

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def write_ico(path, width, height, pixel):
    """Writes a one-image icon file: 32-bit colour with alpha, plus the AND mask; magenta is
    transparent. The Windows resource script takes it as icon group 128."""
    xor = bytearray()
    mask = bytearray()
    mask_row = ((width + 31) // 32) * 4
    for y in range(height - 1, -1, -1):
        bits = bytearray(mask_row)
        for x in range(width):
            colour = pixel(x, y)
            clear = colour == MAGENTA
            r, g, b = (0, 0, 0) if clear else colour
            xor += bytes((b, g, r, 0 if clear else 0xFF))
            if clear:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    image = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image += xor + mask
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1))
        f.write(struct.pack("<BBBBHHII", width, height, 0, 0, 1, 32, len(image), 6 + 16))
        f.write(image)


# ---- icon 128: the shield on its own, 32 x 32 ----
def icon(x, y):
    d = math.hypot(x - 15.5, y - 15.5)
    if d > 15.5:
        return MAGENTA
    if d >= 13:
        return (0xFF, 0xFF, 0xFF)
    if (abs((y - 16) - (x - 9)) <= 2 and 8 <= x <= 14) or (abs((y - 22) + (x - 14)) <= 2 and 13 <= x <= 24):
        return (0xFF, 0xFF, 0xFF)
    return HEADER_BOTTOM


def main():
    res = os.path.join(HERE, "res")
    os.makedirs(res, exist_ok=True)
    write_bmp(os.path.join(HERE, "Skyvane_downloader.bmp"), SKIN_W, SKIN_H, skin)
    write_bmp(os.path.join(res, "bitmap_201.bmp"), FILL_W, FILL_H, bar)
    for ident, pixel in BUTTONS.items():
        write_bmp(os.path.join(res, "bitmap_%d.bmp" % ident), 90, 22, pixel)
    write_bmp(os.path.join(res, "bitmap_133.bmp"), 16, 16, minimise(1), MIN_PALETTE)
    write_bmp(os.path.join(res, "bitmap_134.bmp"), 16, 16, minimise(3), MIN_PALETTE)
    write_bmp(os.path.join(res, "icon_128.bmp"), 32, 32, icon)
    write_ico(os.path.join(res, "icon_128.ico"), 32, 32, icon)
    # The desktop entry's icon, the same shield.
    write_png(os.path.join(HERE, "skyvane-launcher.png"), 32, 32, icon)


if __name__ == "__main__":
    main()
