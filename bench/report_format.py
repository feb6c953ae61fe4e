"""The cells of the report: numbers as the tables show them, and the servers by name."""


def fmt(value, digits=2):
    if isinstance(value, str):
        return value
    if value is None or value != value:
        return "n/a"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def human_rate(value, unit):
    if not value:
        return ""
    for prefix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.2f} {prefix}{unit}/s"
    return f"{value:.0f} {unit}/s"


def mib(kib):
    return kib / 1024 if isinstance(kib, (int, float)) and kib >= 0 else float("nan")


def val_of(f, key):
    return f[key]["value"] if key in f else float("nan")


def ratio_of(f, a, b):
    va, vb = val_of(f, a), val_of(f, b)
    return va / vb if vb and va == va and vb == vb else float("nan")


def before_names(args):
    return [f"before-{commit}" for commit in args.before.split(",") if commit]


def before_label(name):
    return name.removeprefix("before-")


def server_label(name):
    return "this tree" if name == "ours" else ("the floor" if name == "floor" else f"commit {before_label(name)}")
