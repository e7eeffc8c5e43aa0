#!/usr/bin/env python3
"""Measures whether two screenshots show the progress window with the same layout.

    scripts/compare-window-layout.py LINUX.png WINDOWS.png [TOLERANCE_PX=3]

Each screenshot is the whole screen of an X server with a plain background; the window is what
differs from the background (its cut-away corners show the background too). It prints the window's
size and place in each, then aligns the two windows' top-left corners and finds the shift (within
8 pixels) at which their pixels agree best, classed as dark, middle or bright (fonts and
antialiasing differ between the toolkits, the places of the skin, the bar, the texts and the button
should not). Exit status 0 when sizes and shift are within TOLERANCE_PX, 1 when not, 2 on bad input.
Reads the images through ImageMagick's convert.
"""
import subprocess
import sys

SEARCH = 8


def load(path):
    """Width, height and the RGB bytes of an image file."""
    try:
        data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        sys.exit(f"compare-window-layout: cannot read {path}: {error}")
    fields, offset = [], 0
    while len(fields) < 4:  # "P6", width, height, maximum value
        while data[offset:offset + 1].isspace():
            offset += 1
        if data[offset:offset + 1] == b"#":
            offset = data.index(b"\n", offset)
            continue
        end = offset
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[offset:end])
        offset = end
    if fields[0] != b"P6" or fields[3] != b"255":
        sys.exit(f"compare-window-layout: {path} is no 8-bit RGB image")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[offset + 1:offset + 1 + width * height * 3]


def classes(width, height, pixels):
    """Per row, one bit mask per class: background-like, dark, middle, bright."""
    background = pixels[0:3]
    masks = [[0] * height for _ in range(4)]
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        bits = [0, 0, 0, 0]
        for x in range(width):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            if abs(r - background[0]) + abs(g - background[1]) + abs(b - background[2]) <= 24:
                k = 0
            else:
                luma = (299 * r + 587 * g + 114 * b) // 1000
                k = 1 if luma < 85 else 2 if luma < 170 else 3
            bits[k] |= 1 << x
        for k in range(4):
            masks[k][y] = bits[k]
    return masks


def window_box(width, height, masks):
    """The bounding box (x, y, w, h) of what is not background."""
    rows = [y for y in range(height) if masks[0][y] != (1 << width) - 1]
    if not rows:
        return None
    union = 0
    for y in rows:
        union |= ~masks[0][y] & ((1 << width) - 1)
    left = (union & -union).bit_length() - 1
    right = union.bit_length() - 1
    return left, rows[0], right - left + 1, rows[-1] - rows[0] + 1


def crop(masks, box):
    x, y, w, h = box
    keep = (1 << w) - 1
    return [[(row >> x) & keep for row in mask[y:y + h]] for mask in masks[1:]]


def agreement(a, b, w, h, dx, dy):
    """Share of the window's pixels in the same class when b is shifted by (dx, dy)."""
    same = 0
    keep = (1 << w) - 1
    for y in range(h):
        yb = y - dy
        if not 0 <= yb < len(b[0]):
            continue
        for k in range(3):
            row = b[k][yb]
            shifted = (row << dx if dx >= 0 else row >> -dx) & keep
            same += (a[k][y] & shifted).bit_count()
    return same / (w * h)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.split("\n\n")[1])
    tolerance = int(sys.argv[3]) if len(sys.argv) == 4 else 3
    found = []
    for path in sys.argv[1:3]:
        width, height, pixels = load(path)
        masks = classes(width, height, pixels)
        box = window_box(width, height, masks)
        if box is None:
            print(f"no window in {path}")
            return 1
        found.append((box, crop(masks, box)))
    (linux_box, linux), (windows_box, windows) = found
    print(f"window on Linux {linux_box[2]}x{linux_box[3]} at ({linux_box[0]},{linux_box[1]}), "
          f"under Wine {windows_box[2]}x{windows_box[3]} at ({windows_box[0]},{windows_box[1]})")
    dw, dh = windows_box[2] - linux_box[2], windows_box[3] - linux_box[3]
    w, h = min(linux_box[2], windows_box[2]), min(linux_box[3], windows_box[3])
    best = max(((agreement(linux, windows, w, h, dx, dy), dx, dy) for dy in range(-SEARCH, SEARCH + 1)
                for dx in range(-SEARCH, SEARCH + 1)), key=lambda t: (t[0], -abs(t[1]) - abs(t[2])))
    share, dx, dy = best
    at_zero = agreement(linux, windows, w, h, 0, 0)
    print(f"size differs by {dw:+d}x{dh:+d} px; contents agree best shifted by ({dx:+d},{dy:+d}) px: "
          f"{share:.1%} of the pixels in the same class there ({at_zero:.1%} unshifted)")
    same = max(abs(dw), abs(dh), abs(dx), abs(dy)) <= tolerance
    print(f"{'the same' if same else 'NOT the same'} layout within {tolerance} px")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
