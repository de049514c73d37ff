#!/usr/bin/env python3
"""Writes the program's own pictures as SVG files into resources/images/ and
their list, images.txt (name, size, role). The build rasterises each SVG to
its size (rsvg-convert) and carries the PNG. Run it after changing a design
here; the SVG files are kept in the tree so the build needs no Python."""
import os
import sys

BLUE, GREEN, RED, ORANGE, GREY, DARK, WHITE = "#2f6db5", "#2e9b45", "#d03a2f", "#e8a317", "#8a929c", "#4a525c", "#ffffff"
BROWN, YELLOW, PAPER = "#b07a3c", "#f2c14e", "#fbfbfb"

# ---- shapes on a 24-unit grid ---------------------------------------------------------


def rect(x, y, w, h, fill, r=0, stroke=None, sw=1):
    s = f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" fill="{fill}"'
    if stroke:
        s += f' stroke="{stroke}" stroke-width="{sw}"'
    return s + "/>"


def circle(cx, cy, r, fill, stroke=None, sw=1):
    s = f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{fill}"'
    if stroke:
        s += f' stroke="{stroke}" stroke-width="{sw}"'
    return s + "/>"


def path(d, fill="none", stroke=None, sw=1, cap="round"):
    s = f'<path d="{d}" fill="{fill}"'
    if stroke:
        s += f' stroke="{stroke}" stroke-width="{sw}" stroke-linecap="{cap}" stroke-linejoin="round"'
    return s + "/>"


def group(content, dx=0, dy=0, scale=1.0):
    return f'<g transform="translate({dx} {dy}) scale({scale})">{content}</g>'


def box(fill=BROWN):
    return (path("M3 9 L12 5 L21 9 L21 19 L12 22 L3 19 Z", fill) +
            path("M3 9 L12 12.5 L21 9 M12 12.5 L12 22", "none", "#00000055", 1))


def folder():
    return path("M2 6 L9 6 L11 8 L22 8 L22 20 L2 20 Z", YELLOW, "#c99a2e", 1)


def document():
    return (path("M5 2 L15 2 L20 7 L20 22 L5 22 Z", PAPER, GREY, 1.2) + path("M15 2 L15 7 L20 7", "none", GREY, 1.2) +
            path("M8 11 L17 11 M8 14 L17 14 M8 17 L14 17", "none", GREY, 1.2))


def envelope():
    return rect(2, 5, 20, 14, PAPER, 1.5, GREY, 1.2) + path("M2.5 6 L12 13 L21.5 6", "none", GREY, 1.2)


def person(fill=BLUE):
    return circle(12, 7.5, 4.5, fill) + path("M3.5 22 C3.5 14 20.5 14 20.5 22 Z", fill)


def plus_badge(colour=GREEN):
    return circle(18, 18, 6, colour) + path("M18 14.5 L18 21.5 M14.5 18 L21.5 18", "none", WHITE, 2)


def minus_badge(colour=RED):
    return circle(18, 18, 6, colour) + path("M14.5 18 L21.5 18", "none", WHITE, 2)


def dot_badge(colour=ORANGE):
    return circle(18, 18, 5.5, colour) + circle(18, 18, 2, WHITE)


def cross_badge():
    return circle(18, 18, 6, RED) + path("M15.5 15.5 L20.5 20.5 M20.5 15.5 L15.5 20.5", "none", WHITE, 2)


def star(cx, cy, r, fill=WHITE):
    import math
    pts = []
    for i in range(10):
        a = -math.pi / 2 + i * math.pi / 5
        rr = r if i % 2 == 0 else r * 0.45
        pts.append(f"{cx + rr * math.cos(a):.2f} {cy + rr * math.sin(a):.2f}")
    return path("M" + " L".join(pts) + " Z", fill)


def check(colour=GREEN, sw=3.2):
    return path("M4 12.5 L9.5 18 L20 6.5", "none", colour, sw)


def cross(colour=RED, sw=3.2):
    return path("M5 5 L19 19 M19 5 L5 19", "none", colour, sw)


def triangle(fill=ORANGE):
    return (path("M12 2.5 L22.5 21 L1.5 21 Z", fill, "#b77d0c", 1) + rect(10.8, 8, 2.4, 7.5, DARK, 1) +
            circle(12, 18, 1.4, DARK))


def arrow_round(colour):
    return (path("M19 12 A7 7 0 1 1 16.9 7", "none", colour, 2.6, "butt") + path("M14 3.5 L20.5 6.5 L15 10.5 Z", colour))


def gear():
    import math
    pts = []
    for i in range(16):
        a = i * math.pi / 8
        r = 10.5 if i % 2 == 0 else 8
        pts.append(f"{12 + r * math.cos(a):.2f} {12 + r * math.sin(a):.2f}")
    return path("M" + " L".join(pts) + " Z", GREY) + circle(12, 12, 3.5, WHITE)


def logo_mark():
    return rect(1, 1, 22, 22, BLUE, 5) + group(box(WHITE), 3.6, 3.6, 0.7)


def svg(w, h, content, vw=24, vh=24):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {vw} {vh}">'
            f"{content}</svg>\n")


# ---- the set ------------------------------------------------------------------------------

IMAGES = []


def add(name, w, h, role, content, vw=24, vh=24):
    IMAGES.append((name, w, h, role, svg(w, h, content, vw, vh)))


# List icons.
add("list_ownerbox", 16, 16, "list: a box the user owns", box() + star(18.5, 5.5, 5, ORANGE))
add("list_box", 16, 16, "list: a box", box())
add("list_empty", 16, 16, "list: nothing", path("M3 9 L12 5 L21 9 L21 19 L12 22 L3 19 Z", "none", GREY, 1.2))
add("list_envelope", 16, 16, "list: an invitation", envelope())
add("list_recovery", 16, 16, "list: the recovery entry", arrow_round(GREEN))
add("list_folder", 16, 16, "list: a folder", folder())
add("list_document", 16, 16, "list: a file", document())

# Tray icons: a coloured tile with a white box; the star sits in the upper-left quarter only.
for state, colour in (("normal", BLUE), ("busy", GREEN), ("alert", RED)):
    base = rect(1, 1, 29, 29, colour, 6) + group(box(WHITE), 13, 13, 0.7)
    add(f"tray_{state}", 31, 31, f"tray: {state}", base, 31, 31)
    add(f"tray_{state}_star", 31, 31, f"tray: {state}, news waiting", base + star(7.5, 7.8, 6), 31, 31)

# Banner, strip and logos.
add("banner", 6400, 160, "invitation banner",
    '<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#f4f5f7"/>'
    '<stop offset="1" stop-color="#dde0e4"/></linearGradient></defs>' + rect(0, 0, 6400, 160, "url(#g)") +
    group(logo_mark(), 24, 20, 5) +
    '<text x="160" y="104" font-family="DejaVu Sans, Liberation Sans, sans-serif" font-size="72" '
    f'font-weight="bold" fill="{BLUE}">Vantoro</text>', 6400, 160)
add("dialog_strip", 731, 20, "dialog banner strip",
    '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#e6e8eb"/>'
    '<stop offset="1" stop-color="#f7f8f9"/></linearGradient></defs>' + rect(0, 0, 731, 20, "url(#g)"), 731, 20)
add("logo", 128, 128, "built-in provider logo", logo_mark())
add("requester", 48, 48, "requester sign",
    circle(12, 12, 11, BLUE) + path("M8.5 9 C8.5 4.5 15.5 4.5 15.5 9 C15.5 11.5 12 12 12 15", "none", WHITE, 2.6) +
    circle(12, 18.8, 1.7, WHITE))
add("error", 64, 64, "error dialog icon", circle(12, 12, 11, RED) + cross(WHITE, 3))

# Dialog icons.
add("dialog_people", 64, 64, "dialog: members",
    group(person(GREY), -4, 1, 0.85) + group(person(BLUE), 6, 3, 0.85))
add("dialog_person", 64, 64, "dialog: one member", person())
add("dialog_logo", 64, 64, "dialog: the product", logo_mark())
add("dialog_warning", 64, 64, "dialog: warning", triangle())
add("dialog_newbox", 64, 64, "dialog: new box", box() + plus_badge())

# Button icons.
add("btn_invite", 24, 24, "button: invite", group(person(BLUE), 0, 0, 0.75) + group(envelope(), 9, 10, 0.6))
add("btn_newbox", 24, 24, "button: new box", box() + plus_badge())
add("btn_manageboxes", 24, 24, "button: manage boxes",
    group(box(GREY), -1, -3, 0.7) + group(box(), 7, 6, 0.7))
add("btn_settings", 24, 24, "button: settings", gear())
add("btn_cross", 24, 24, "button: red cross", cross())
add("btn_check", 24, 24, "button: green check", check())
add("btn_invitation", 24, 24, "button: invitation",
    envelope() + path("M7 5 L7 1.5 L17 1.5 L17 5", "none", GREY, 1))
add("btn_back", 24, 24, "button: back", path("M21 12 L6 12", "none", GREEN, 3.2) + path("M11 4.5 L3 12 L11 19.5 Z", GREEN))
add("btn_person_add", 24, 24, "button: add member", group(person(), -1, 0, 0.85) + plus_badge())
add("btn_person_remove", 24, 24, "button: remove member", group(person(), -1, 0, 0.85) + minus_badge())
add("btn_envelope_add", 24, 24, "button: add address", group(envelope(), -1, -2, 0.85) + plus_badge())
add("btn_warning", 24, 24, "button: small warning", triangle())
add("btn_refresh", 24, 24, "button: refresh", arrow_round(BLUE))
add("btn_export", 24, 24, "button: export",
    path("M4 10 L4 21 L20 21 L20 10", "none", GREY, 2) + path("M12 15 L12 3", "none", BLUE, 2.6) +
    path("M7 7.5 L12 2 L17 7.5 Z", BLUE))
add("btn_close", 24, 24, "button: close", circle(12, 12, 10.5, GREY) + cross(WHITE, 2.6))
add("history", 22, 22, "activity history",
    circle(12, 12, 10, PAPER, DARK, 1.8) + path("M12 6 L12 12 L16.5 14.5", "none", DARK, 2))

# Activity rows.
add("act_file_new", 24, 24, "activity: file added", document() + plus_badge())
add("act_file_changed", 24, 24, "activity: file changed", document() + dot_badge())
add("act_file_deleted", 24, 24, "activity: file deleted", document() + cross_badge())
add("act_folder_new", 24, 24, "activity: folder added", folder() + plus_badge())
add("act_folder_changed", 24, 24, "activity: folder changed", folder() + dot_badge())
add("act_folder_deleted", 24, 24, "activity: folder deleted", folder() + cross_badge())
add("act_member_new", 24, 24, "activity: member added", group(person(), -1, 0, 0.85) + plus_badge())
add("act_member_changed", 24, 24, "activity: member changed", group(person(), -1, 0, 0.85) + dot_badge())
add("act_member_revoked", 24, 24, "activity: member revoked", group(person(), -1, 0, 0.85) + minus_badge())
add("act_published", 24, 24, "activity: published",
    circle(12, 12, 10, GREEN) + path("M2 12 L22 12 M12 2 C6 7 6 17 12 22 C18 17 18 7 12 2", "none", WHITE, 1.4))
add("act_unpublished", 24, 24, "activity: unpublished",
    circle(12, 12, 10, GREY) + path("M2 12 L22 12 M12 2 C6 7 6 17 12 22 C18 17 18 7 12 2", "none", WHITE, 1.4) +
    path("M4 20 L20 4", "none", RED, 2.6))
add("act_box_new", 24, 24, "activity: box added", box() + plus_badge())
add("act_conflict", 24, 24, "activity: conflict",
    path("M3 8 L17 8", "none", BLUE, 2.4) + path("M15 4 L21 8 L15 12 Z", BLUE) +
    path("M21 16 L7 16", "none", ORANGE, 2.4) + path("M9 12 L3 16 L9 20 Z", ORANGE))
add("act_unused", 24, 24, "activity: not used", circle(12, 12, 4, GREY))

# Grid list.
add("grid_collapsed", 20, 20, "grid: collapsed row", circle(12, 12, 10, GREY) + path("M9.5 7 L16.5 12 L9.5 17 Z", WHITE))
add("grid_expanded", 20, 20, "grid: expanded row", circle(12, 12, 10, GREY) + path("M7 9.5 L17 9.5 L12 16.5 Z", WHITE))
add("grid_filter", 20, 20, "grid: filter button",
    rect(1, 1, 22, 22, BLUE, 5) + circle(10.5, 10.5, 5, "none", WHITE, 2.4) + path("M14.2 14.2 L19 19", "none", WHITE, 3))
add("grid_checked", 20, 20, "grid: checked", rect(3, 3, 18, 18, WHITE, 3, DARK, 1.6) + check(GREEN, 3))
add("grid_unchecked", 20, 20, "grid: unchecked", rect(3, 3, 18, 18, WHITE, 3, DARK, 1.6))

# Notifier.
add("notify_alert", 16, 16, "notifier: alert",
    path("M7.5 1 L16.5 1 L23 7.5 L23 16.5 L16.5 23 L7.5 23 L1 16.5 L1 7.5 Z", RED) + rect(10.5, 5, 3, 9, WHITE, 1) +
    circle(12, 18, 1.8, WHITE))
add("notify_info", 16, 16, "notifier: information",
    circle(12, 12, 11, BLUE) + circle(12, 6.5, 1.8, WHITE) + rect(10.5, 10, 3, 9, WHITE, 1))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "images")
    os.makedirs(out, exist_ok=True)
    for f in os.listdir(out):
        if f.endswith(".svg"):
            os.remove(os.path.join(out, f))
    lines = ["# name\tsize\trole (one picture a line; the build carries images/<name>.png)"]
    for name, w, h, role, text in IMAGES:
        with open(os.path.join(out, name + ".svg"), "w") as f:
            f.write(text)
        lines.append(f"{name}\t{w}x{h}\t{role}")
    with open(os.path.join(out, "images.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(len(IMAGES), "pictures")


main()
