"""FDUIService's pictures (simple shapes of our own), each a function of the pixel's position.
Sampled 3 x 3 per pixel."""
import math

from png import CLEAR

FOLDER = "FDUIService/assets/images"
SAMPLES = 3

RED = (0xE8, 0x35, 0x2B, 255)
ERROR_RED = (0xD9, 0x2B, 0x3A, 255)  # the overlay's picture; its end-to-end test looks for it
CARD = (0x22, 0x23, 0x28, 255)
POPUP_CARD = (0x2B, 0x2D, 0x35, 255)  # the prompt's card; its end-to-end test looks for it
WHITE = (255, 255, 255, 255)
GREY = (0x8E, 0x8E, 0x93, 255)


def solid(colour):
    return lambda x, y: colour


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, points):
    inside = False
    n = len(points)
    for k in range(n):
        (ax, ay), (bx, by) = points[k], points[(k + 1) % n]
        if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
            inside = not inside
    return inside


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


# A 5x7 block font for the word mark.
GLYPHS = {
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
}


def word_mark(width, height, text):
    cell = height / 7.0
    advance = cell * 6
    start = (width - (len(text) * advance - cell)) / 2

    def pixel(x, y):
        i = int((x - start) // advance)
        if 0 <= i < len(text):
            gx = int((x - start - i * advance) // cell)
            gy = int(y // cell)
            glyph = GLYPHS[text[i]]
            if 0 <= gx < 5 and 0 <= gy < 7 and glyph[gy][gx] == "1":
                return RED if i == 0 else WHITE
        return CLEAR

    return pixel


def card(width, height, fill, accent=True):
    def pixel(x, y):
        if not rounded_rect(x, y, 0, 0, width, height, 12):
            return CLEAR
        if accent and y < 4 and 24 < x < 24 + width * 0.25:
            return RED
        if not rounded_rect(x, y, 1, 1, width - 1, height - 1, 11):
            return (0x48, 0x48, 0x50, 255)
        return fill

    return pixel


BUTTON_FILLS = {
    "normal": (0x3A, 0x3A, 0x3F, 255),
    "hover": (0x52, 0x52, 0x58, 255),
    "press": RED,
    "disable": (0x26, 0x26, 0x29, 255),
}


def button_part(part, fill):
    # Caps are 16 wide, the middle 8; the caps are cut at a slant of 8 over the 32 of height.
    def pixel(x, y):
        if part == "left" and x < 8 * (1 - y / 32.0):
            return CLEAR
        if part == "right" and x > 8 + 8 * (1 - y / 32.0):
            return CLEAR
        return fill

    return pixel


def checkbox(checked, state):
    border = {"normal": GREY, "hover": WHITE, "pressed": (0x60, 0x60, 0x66, 255)}[state]
    fill = {"normal": RED, "hover": (0xF0, 0x55, 0x4C, 255), "pressed": (0xB0, 0x28, 0x20, 255)}[state]

    def pixel(x, y):
        if not rounded_rect(x, y, 4, 4, 44, 44, 6):
            return CLEAR
        if checked:
            d = min(segment_distance(x, y, 13, 24, 21, 32), segment_distance(x, y, 21, 32, 35, 16))
            return WHITE if d < 2.8 else fill
        if not rounded_rect(x, y, 7, 7, 41, 41, 4):
            return border
        return (0x1A, 0x1A, 0x1C, 255) if state != "pressed" else (0x30, 0x30, 0x34, 255)

    return pixel


def error_badge(x, y):
    c = 120
    d = math.hypot(x - c, y - c)
    if d > 112:
        return CLEAR
    if abs(x - c) < 10 and 60 < y < 140:
        return WHITE
    if math.hypot(x - c, y - 166) < 11:
        return WHITE
    return ERROR_RED


def icon(draw):
    # 48x48 line icons in white.
    def pixel(x, y):
        return WHITE if draw(x, y) else CLEAR

    return pixel


def menu_icon(x, y):
    return 10 <= x <= 38 and any(abs(y - row) < 2 for row in (14, 24, 34))


def home_icon(x, y):
    roof = in_polygon(x, y, [(24, 8), (42, 24), (6, 24)]) and not in_polygon(x, y, [(24, 13), (35, 23), (13, 23)])
    body = 11 <= x <= 37 and 24 <= y <= 40 and not (14 <= x <= 34 and 24 <= y <= 37)
    door = 21 <= x <= 27 and 30 <= y <= 40
    return roof or body or door


def setting_icon(x, y):
    d = math.hypot(x - 24, y - 24)
    angle = math.atan2(y - 24, x - 24)
    teeth = 15 + 3 * (1 if math.cos(6 * angle) > 0.3 else 0)
    return (d <= teeth and d >= 11) or d <= 4


def info_icon(colour, fill):
    def pixel(x, y):
        d = math.hypot(x - 24, y - 24)
        if d > 20:
            return CLEAR
        if (abs(x - 24) < 2.5 and 20 <= y <= 34) or math.hypot(x - 24, y - 14) < 3:
            return colour
        if d > 17.5:
            return colour
        return fill

    return pixel


# The connection marks sit in the icon's lower right corner, inside MARK_BOX (left, top, right,
# bottom) so none is cut at the icon's edge; the device is drawn up and to the left of it, and is
# cleared for MARK_GAP around the mark so the two never run together.
MARK_BOX = (30, 30, 46.5, 46.5)
MARK_GAP = 2.0


def connection_mark(connection):
    if connection == "usb":
        # A cable's plug, pins up: two pins, the plug's body and the cable below it.
        def mark(x, y):
            pins = 31 <= y <= 35 and (34.5 <= x <= 36.5 or 40.5 <= x <= 42.5)
            plug = rounded_rect(x, y, 32.5, 35, 44.5, 41, 1.5)
            cable = 37.5 <= x <= 39.5 and 41 <= y <= 46
            return pins or plug or cable
        return mark
    if connection == "bluetooth":
        rune = [(35, 35.5), (43, 41.5), (39, 45.5), (39, 31), (43, 35.5), (35, 41.5)]

        def mark(x, y):
            return any(segment_distance(x, y, *rune[i], *rune[i + 1]) < 1.3 for i in range(len(rune) - 1))
        return mark

    # Wireless: a dot and two arcs, opening upwards within 45 degrees of the vertical.
    cx, cy = 38.5, 45

    def mark(x, y):
        d = math.hypot(x - cx, y - cy)
        if d < 1.9:
            return True
        within = y <= cy and abs(x - cx) <= (cy - y)
        return within and (abs(d - 6) < 1.3 or abs(d - 10.5) < 1.3)
    return mark


def device_icon(kind, connection):
    def body(x, y):
        if kind == "keyboard":
            if not rounded_rect(x, y, 3, 10, 39, 30, 3):
                return False
            inner = rounded_rect(x, y, 5.5, 12.5, 36.5, 27.5, 2)
            key = 7 <= x <= 35 and 14 <= y <= 27 and ((x - 7) % 5) < 3 and ((y - 14) % 5) < 3
            return not inner or key
        d = ((x - 18) / 11) ** 2 + ((y - 22) / 16) ** 2
        return (0.72 <= d <= 1) or (abs(x - 18) < 1.3 and 7 <= y <= 16)

    drawn = connection_mark(connection)
    left, top, right, bottom = MARK_BOX

    def mark(x, y):
        return left <= x <= right and top <= y <= bottom and drawn(x, y)

    def near_mark(x, y):
        steps = [(dx * MARK_GAP, dy * MARK_GAP) for dx in (-1, -0.5, 0, 0.5, 1) for dy in (-1, -0.5, 0, 0.5, 1)]
        return any(mark(x + dx, y + dy) for dx, dy in steps if dx * dx + dy * dy <= MARK_GAP * MARK_GAP)

    def pixel(x, y):
        if mark(x, y):
            return RED
        if body(x, y) and not near_mark(x, y):
            return WHITE
        return CLEAR

    return pixel


def home_bg(width, height):
    def pixel(x, y):
        t = y / height
        g = int(0x0A + 0x10 * (1 - t))
        glow = max(0.0, 1 - math.hypot((x - width * 0.8) / width, (y - height * 0.1) / height) * 2.2)
        return (min(255, g + int(60 * glow)), g, g, 255)

    return pixel


def home_image(x, y):
    # A keyboard in perspective with a red light bar.
    if in_polygon(x, y, [(90, 250), (600, 250), (650, 330), (40, 330)]):
        if in_polygon(x, y, [(60, 318), (630, 318), (636, 326), (54, 326)]):
            return RED
        row = int((y - 258) // 14)
        if 0 <= row < 4 and (y - 258) % 14 < 10:
            shift = (y - 250) * 50 / 80
            col = (x - (100 - shift)) % 30
            if col < 24 and 100 - shift <= x <= 590 + shift:
                return (0x3C, 0x3C, 0x42, 255)
        return (0x1E, 0x1E, 0x22, 255)
    if math.hypot(x - 343, y - 160) < 70 and math.hypot(x - 343, y - 160) > 62:
        return (0x55, 0x55, 0x5C, 255)
    return CLEAR


def mask(alpha):
    return solid((0, 0, 0, alpha))


PICTURES = {
    "logo_text": (236 * 2, 29 * 2, word_mark(236 * 2, 29 * 2, "FERRODOCK")),
    "eula_background": (800, 600, card(800, 600, CARD)),
    "overlay_view/mask": (32, 32, mask(200)),
    "overlay_view/error": (240, 240, error_badge),
    "permission_popup/mask": (32, 32, mask(160)),
    "permission_popup/background": (420 * 2, 250 * 2, card(840, 500, POPUP_CARD)),
    "enable_log/mask": (32, 32, mask(180)),
    "enable_log/background": (790, 470, card(790, 470, CARD)),
    "icMenu": (48, 48, icon(menu_icon)),
    "icHome": (48, 48, icon(home_icon)),
    "icSetting": (48, 48, icon(setting_icon)),
    "icInfo_normal": (48, 48, info_icon(GREY, CLEAR)),
    "icInfo_hover": (48, 48, info_icon(WHITE, (0x3A, 0x3A, 0x3F, 255))),
    "home_bg": (640, 340, home_bg(640, 340)),
    "home_image": (686, 400, home_image),
}
for state, fill in BUTTON_FILLS.items():
    for part, width in (("left", 16), ("middle", 8), ("right", 16)):
        PICTURES["button_background/%s/%s" % (state, part)] = (width, 32, button_part(part, fill))
for checked in (True, False):
    for state in ("normal", "hover", "pressed"):
        name = "checkbox/%s/%s" % ("checked" if checked else "unchecked", state)
        PICTURES[name] = (48, 48, checkbox(checked, state))
for kind in ("keyboard", "mouse"):
    for connection in ("usb", "bluetooth", "wireless"):
        PICTURES["%s_%s" % (kind, connection)] = (48, 48, device_icon(kind, connection))
