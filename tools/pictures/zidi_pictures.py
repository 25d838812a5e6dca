"""Ferrodock Zidi's pictures (battery stages, charging, connection kinds, gear), drawn at
twice their size in points so they stay sharp on a 2x screen; the window scales them to their
frames. Sampled 4 x 4 per pixel."""
import math

from png import layers
from shapes import circle, frame, minus, polygon, polyline, rect, ring, segment, union

FOLDER = "zidi/Menu/assets/images"
SAMPLES = 4

WHITE = (255, 255, 255, 255)
RED = (235, 64, 52, 255)
GREEN = (76, 217, 100, 255)
AMBER = (255, 170, 40, 255)
GREY = (200, 200, 208, 255)


# Battery: 72 × 40 pixels (36 × 20 points), a rounded body with a nub on the right.
BATTERY_W, BATTERY_H = 72, 40
BODY = (2, 4, 64, 36)


def battery_shapes(filled_fraction_bars, colour, outline=WHITE):
    x0, y0, x1, y1 = BODY
    shapes = [(frame(x0, y0, x1, y1, 3, 6), outline), (rect(65, 14, 70, 26, 2), outline)]
    shapes += [(bar, colour) for bar in filled_fraction_bars]
    return shapes


def stage_bars(levels, stage):
    x0, y0, x1, y1 = BODY
    inner_x0, inner_x1 = x0 + 6, x1 - 6
    gap = 3
    width = (inner_x1 - inner_x0 - gap * (levels - 1)) / levels
    bars = []
    for i in range(stage):
        bx = inner_x0 + i * (width + gap)
        bars.append(rect(bx, y0 + 6, bx + width, y1 - 6, 1.5))
    return bars


def bolt(cx, cy, scale):
    pts = [(0.15, -1.0), (-0.55, 0.12), (-0.02, 0.12), (-0.2, 1.0), (0.55, -0.15), (0.02, -0.15)]
    return polygon([(cx + px * scale, cy + py * scale) for px, py in pts])


def gear(cx, cy, r_outer, r_inner, r_hole, teeth):
    body = circle(cx, cy, r_inner)
    tooth_half = math.pi / teeth / 2.2

    def teeth_at(x, y):
        d = math.hypot(x - cx, y - cy)
        if d > r_outer:
            return False
        angle = math.atan2(y - cy, x - cx) % (2 * math.pi / teeth)
        return min(angle, 2 * math.pi / teeth - angle) <= tooth_half
    return minus(union(body, teeth_at), circle(cx, cy, r_hole))



def batteries():
    pictures = {}
    for folder, colour in (("Normal", WHITE), ("Consumption", AMBER)):
        for levels in (4, 5):
            for stage in range(1, levels + 1):
                bar_colour = RED if stage == 1 else colour
                pictures[f"{folder}/{levels}stage_{stage}"] = battery_shapes(stage_bars(levels, stage), bar_colour)
        # Empty: the outline alone, in red.
        pictures[f"{folder}/empty"] = battery_shapes([], colour, outline=RED)
    x0, y0, x1, y1 = BODY
    full = [rect(x0 + 6, y0 + 6, x1 - 6, y1 - 6, 1.5)]
    half = [rect(x0 + 6, y0 + 6, (x0 + x1) / 2, y1 - 6, 1.5)]
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    # The bolt is cut out of the fill so it reads on any background.
    pictures["chargedFully"] = [(frame(x0, y0, x1, y1, 3, 6), WHITE), (rect(65, 14, 70, 26, 2), WHITE),
                                (minus(full[0], bolt(cx, cy, 13)), GREEN)]
    pictures["charging"] = [(frame(x0, y0, x1, y1, 3, 6), WHITE), (rect(65, 14, 70, 26, 2), WHITE),
                            (half[0], GREEN), (bolt(cx, cy, 13), WHITE)]
    return {name: (BATTERY_W, BATTERY_H, layers(shapes)) for name, shapes in pictures.items()}


def gears():
    size = 64  # 32 x 32 points
    g = gear(32, 32, 20, 15, 6.5, 8)
    hover = [(circle(32, 32, 30), (255, 255, 255, 46)), (g, WHITE)]
    return {"icSetting_normal": (size, size, layers([(g, GREY)])), "icSetting_hover": (size, size, layers(hover))}


def connections():
    size = 32  # 16 x 16 points
    # USB: a trident (stem, two arms, circle at the foot).
    usb = union(segment(16, 4, 16, 24, 2.4), polygon([(16, 1), (12.5, 6.5), (19.5, 6.5)]),
                polyline([(16, 19), (9, 14), (9, 10)], 2.2), rect(7, 7, 11, 11),
                polyline([(16, 16), (23, 12), (23, 9)], 2.2), circle(23, 8, 2.2), circle(16, 26.5, 3.2))
    # Bluetooth: the rune as one stroked path.
    bluetooth = polyline([(9, 10), (22, 21), (16, 27), (16, 5), (22, 11), (9, 22)], 2.6)
    # 2.4 GHz receiver: three arcs over a dot.
    wireless = union(circle(16, 25, 2.6), ring(16, 25, 9, 6.6, 45, 135), ring(16, 25, 15.5, 13.1, 45, 135),
                     ring(16, 25, 22, 19.6, 50, 130))
    return {name: (size, size, layers([(shape, WHITE)]))
            for name, shape in (("usb", usb), ("bluetooth", bluetooth), ("wireless", wireless))}


PICTURES = {**batteries(), **gears(), **connections()}
