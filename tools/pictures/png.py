"""The one PNG writer of the applications' pictures: a picture is a function of the position
(x, y) in pixels giving (r, g, b, a); each pixel is the average of samples × samples points
inside it (smooth edges), written as 8-bit RGBA PNG with the standard library alone."""
import os
import struct
import zlib

CLEAR = (0, 0, 0, 0)


def layers(shapes):
    """A picture from (inside(x, y) -> bool, colour) pairs painted in order, later ones on top."""
    def pixel(x, y):
        colour = CLEAR
        for inside, c in shapes:
            if inside(x, y):
                colour = c
        return colour
    return pixel


def write_png(path, width, height, pixel, samples):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            acc = [0, 0, 0, 0]
            for j in range(samples):
                for i in range(samples):
                    r, g, b, a = pixel(x + (i + 0.5) / samples, y + (j + 0.5) / samples)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            if acc[3]:
                alpha = acc[3] / (samples * samples)
                rows += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)))
            else:
                rows += bytes((0, 0, 0, 0))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))
