"""The applications' icons: one picture each, described once as layers (rounded rectangles,
frames, polygons) in a square of `box` units. The generator draws each as PNG at the icon theme's
sizes and writes it as SVG, into the hicolor theme of the installed data
(<size>x<size>/apps/<id>.png, scalable/apps/<id>.svg); the applications show the same files (their
Qt resources name them)."""
from png import layers
from shapes import frame, polygon, rect

THEME = "data/icons/hicolor"
SIZES = (48, 64, 128, 256)


class Icon:
    def __init__(self, icon_id, box, samples, parts):
        self.id = icon_id
        self.box = box
        self.samples = samples
        self.parts = parts  # ("rect", x0, y0, x1, y1, radius, colour), ("frame", x0, y0, x1, y1, width, radius,
        #                      colour) or ("polygon", points, colour), painted in order

    def pixel(self, size):
        """The picture at size x size pixels (at `box` itself the units are the pixels)."""
        k = size / self.box
        shapes = []
        for part in self.parts:
            kind, colour = part[0], part[-1]
            if kind == "rect":
                x0, y0, x1, y1, radius = part[1:6]
                shapes.append((rect(x0 * k, y0 * k, x1 * k, y1 * k, radius * k), colour))
            elif kind == "frame":
                x0, y0, x1, y1, width, radius = part[1:7]
                shapes.append((frame(x0 * k, y0 * k, x1 * k, y1 * k, width * k, radius * k), colour))
            else:
                shapes.append((polygon([(x * k, y * k) for x, y in part[1]]), colour))
        return layers(shapes)

    def svg(self):
        out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
               % (self.box, self.box, self.box, self.box)]
        for part in self.parts:
            kind, colour = part[0], part[-1]
            if kind == "rect":
                x0, y0, x1, y1, radius = part[1:6]
                out.append('  <path d="%s"%s/>' % (_rounded(x0, y0, x1, y1, radius), _fill(colour)))
            elif kind == "frame":
                x0, y0, x1, y1, width, radius = part[1:7]
                inner = _rounded(x0 + width, y0 + width, x1 - width, y1 - width, max(radius - width, 0))
                out.append('  <path fill-rule="evenodd" d="%s %s"%s/>'
                           % (_rounded(x0, y0, x1, y1, radius), inner, _fill(colour)))
            else:
                points = " ".join("%s,%s" % (_n(x), _n(y)) for x, y in part[1])
                out.append('  <polygon points="%s"%s/>' % (points, _fill(colour)))
        out.append("</svg>")
        return "\n".join(out) + "\n"


def _n(value):
    return ("%.3f" % value).rstrip("0").rstrip(".")


def _fill(colour):
    r, g, b, a = colour
    opacity = "" if a == 255 else ' fill-opacity="%s"' % _n(a / 255)
    return ' fill="#%02x%02x%02x"%s' % (r, g, b, opacity)


def _rounded(x0, y0, x1, y1, r):
    if r <= 0:
        return "M%s,%sH%sV%sH%sZ" % (_n(x0), _n(y0), _n(x1), _n(y1), _n(x0))
    arc = "A%s,%s 0 0 1 " % (_n(r), _n(r))
    return ("M%s,%sH%s%s%s,%sV%s%s%s,%sH%s%s%s,%sV%s%s%s,%sZ"
            % (_n(x0 + r), _n(y0), _n(x1 - r), arc, _n(x1), _n(y0 + r), _n(y1 - r), arc, _n(x1 - r), _n(y1),
               _n(x0 + r), arc, _n(x0), _n(y1 - r), _n(y0 + r), arc, _n(x0 + r), _n(y0)))


# Ferrodock Zidi: a battery on a dark square (the tray icon draws it at 64 pixels).
ZIDI = Icon("com.vesk.fdgearmac", 64, 4, [
    ("rect", 2, 2, 62, 62, 14, (36, 38, 46, 255)),
    ("frame", 12, 20, 48, 44, 3.5, 5, (255, 255, 255, 255)),
    ("rect", 49, 27, 54, 37, 2, (255, 255, 255, 255)),
    ("rect", 18, 26, 26, 38, 1.5, (64, 156, 255, 255)),
    ("rect", 28, 26, 36, 38, 1.5, (64, 156, 255, 255)),
])

# FDUIService: the red F on a dark square (the window's icon takes the 256-pixel picture).
UI = Icon("com.vesk.fdgearmac.ui", 256, 3, [
    ("rect", 8, 8, 248, 248, 48, (0x16, 0x16, 0x1A, 255)),
    ("polygon", [(70, 70), (190, 70), (175, 100), (100, 100), (93, 118), (160, 118), (147, 146), (85, 146), (68, 190),
                 (38, 190)], (0xE8, 0x35, 0x2B, 255)),
])

ICONS = (ZIDI, UI)
