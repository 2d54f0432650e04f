#!/usr/bin/env python3
"""Checks the style sheet's text colours against their backgrounds, in the light theme and
in the dark one:

- every colour of a rule comes from a variable (no literal colour escapes the check):
  `color` names a --text-* or --on-* variable, `background` a --surface-* variable or
  --accent;
- in each theme every --text-* variable reaches a contrast ratio of at least 4.5 to every
  --surface-* variable, and every --on-X to --X (the WCAG AA level for normal text).

    css_contrast.py app.css        exit status 0 when it holds, 1 with the failures listed
"""
import re
import sys

AA_TEXT = 4.5


def strip_comments(css):
    return re.sub(r"/\*.*?\*/", "", css, flags=re.S)


def blocks(css):
    """(selector, body) of every rule, with @media blocks opened up as (media, selector, body)."""
    out = []
    i = 0
    media = None
    depth_media = None
    depth = 0
    selector_start = 0
    while i < len(css):
        c = css[i]
        if c == "{":
            head = css[selector_start:i].strip()
            if head.startswith("@media"):
                media = head
                depth_media = depth
                depth += 1
                selector_start = i + 1
            else:
                end = css.index("}", i)
                out.append((media, head, css[i + 1:end]))
                i = end
                selector_start = i + 1
        elif c == "}":
            depth -= 1
            if depth_media is not None and depth == depth_media:
                media = None
                depth_media = None
            selector_start = i + 1
        i += 1
    return out


def declarations(body):
    for part in body.split(";"):
        if ":" in part:
            name, value = part.split(":", 1)
            yield name.strip(), value.strip()


def parse_hex(value):
    m = re.fullmatch(r"#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})", value)
    if not m:
        return None
    h = m.group(1)
    if len(h) == 3:
        h = "".join(ch * 2 for ch in h)
    return tuple(int(h[k:k + 2], 16) / 255 for k in (0, 2, 4))


def luminance(rgb):
    def channel(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def themes(rules):
    light, dark = {}, {}
    for media, selector, body in rules:
        if selector != ":root":
            continue
        for name, value in declarations(body):
            if not name.startswith("--"):
                continue
            if media is None:
                light[name] = value
            elif "prefers-color-scheme" in media and "dark" in media:
                dark[name] = value
    return light, {**light, **dark}


def check(css):
    problems = []
    rules = blocks(strip_comments(css))
    for media, selector, body in rules:
        for name, value in declarations(body):
            if name == "color" and not re.fullmatch(r"var\(--(text|on)-[a-z-]+\)|inherit", value):
                problems.append(f"{selector}: color {value} is not a checked text colour")
            if name in ("background", "background-color") and not re.fullmatch(
                    r"var\(--surface-[a-z-]+\)|var\(--accent\)|none|transparent", value):
                problems.append(f"{selector}: {name} {value} is not a checked surface")
    light, dark = themes(rules)
    for theme_name, theme in (("light", light), ("dark", dark)):
        colours = {}
        for name, value in theme.items():
            rgb = parse_hex(value)
            if rgb is None and re.match(r"--(text|on|surface)-|--accent$", name):
                problems.append(f"{theme_name}: {name} {value} is not a #rgb colour")
            elif rgb is not None:
                colours[name] = rgb
        texts = [n for n in colours if n.startswith("--text-")]
        surfaces = [n for n in colours if n.startswith("--surface-")]
        if not texts or not surfaces:
            problems.append(f"{theme_name}: no text or surface colours found")
        pairs = [(t, s) for t in texts for s in surfaces]
        pairs += [(n, "--" + n[len("--on-"):]) for n in colours if n.startswith("--on-")]
        for text, surface in pairs:
            if surface not in colours:
                problems.append(f"{theme_name}: {text} has no {surface}")
                continue
            r = ratio(colours[text], colours[surface])
            if r < AA_TEXT:
                problems.append(f"{theme_name}: {text} on {surface} has contrast {r:.2f}, below {AA_TEXT}")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        problems = check(f.read())
    for p in problems:
        print(p)
    if not problems:
        print("every text colour reaches 4.5:1 on every surface in both themes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
