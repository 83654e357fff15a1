#!/usr/bin/env python3
"""Writes a deterministic, source-like folder tree for the content-search benchmark.

About 21,000 text files (~200 MB) in 20 projects, with folders the search prunes
(node_modules, .git, obj, bin, Library) and files it passes over (.png, .dll),
a few files that are not valid UTF-8 and some with CR LF line ends. Two kinds of
marker are planted: a rare literal and the targets of a case-insensitive regex,
also inside pruned folders and skipped files, where neither tool may report them.

Usage: gen_search_tree.py FOLDER   (does nothing when FOLDER holds this version)
"""

import os
import random
import sys

VERSION = "search-tree-v1"
SEED = 20240611
PROJECTS = 20
FILES_PER_PROJECT = 1050
RARE_LITERAL = "xylophoneQuartz"
REGEX_TARGETS = 73  # planted where the search looks; the regex must find 50..99

EXTENSIONS = [".cs"] * 8 + [".js"] * 4 + [".ts"] * 3 + [".py"] * 3 + [".json", ".md", ".txt", ".xml", ".yaml",
                                                                       ".shader", ".html", ".css", ".sh", ".CS",
                                                                       ".Json", ".meta", ".prefab", ".ini"]
NAMES = ["README", "Makefile", "LICENSE", "Dockerfile", ".gitignore"]
WORDS = ("player enemy score level timer health damage inventory item weapon render camera input audio "
         "network packet buffer stream parser token node tree graph cache queue stack manager service "
         "controller factory handler config value index count offset length result error state event").split()
TYPES = "int float string bool var void double long".split()
CHINESE = ["计算结果", "初始化", "更新状态", "加载配置", "处理请求", "检查边界", "释放资源"]


def ident(rng):
    a, b = rng.choice(WORDS), rng.choice(WORDS)
    return a + b.capitalize() if rng.random() < 0.7 else a + "_" + b


def make_line(rng):
    indent = "    " * rng.randint(0, 4)
    kind = rng.random()
    if kind < 0.30:
        return f"{indent}{rng.choice(TYPES)} {ident(rng)} = {ident(rng)}({ident(rng)}, {rng.randint(0, 999)});"
    if kind < 0.45:
        return f"{indent}if ({ident(rng)} > {rng.randint(0, 99)} && {ident(rng)} != null) {{"
    if kind < 0.55:
        return f"{indent}return {ident(rng)}.{ident(rng)}({rng.choice(WORDS)});"
    if kind < 0.65:
        return f"{indent}// {rng.choice(WORDS)} the {rng.choice(WORDS)} before {rng.choice(WORDS)} {rng.choice(WORDS)}"
    if kind < 0.70:
        return f"{indent}// {rng.choice(CHINESE)}：{rng.choice(WORDS)} {rng.choice(CHINESE)}"
    if kind < 0.80:
        return f"{indent}}}"
    if kind < 0.85:
        return ""
    return f"{indent}{ident(rng)}.{ident(rng)} += {ident(rng)} * {rng.random():.4f}f;"


def regex_marker(rng):
    word = rng.choice(["zorp_quux_", "ZORP_QUUX_", "Zorp_Quux_", "zOrP_qUuX_"])
    return word + "".join(rng.choice("0123456789abcdefABCDEF") for _ in range(4))


def near_miss(rng):
    # Looks like a target but is not one (5 hex digits, or a word character after).
    return rng.choice(["zorp_quux_", "ZORP_QUUX_"]) + "".join(rng.choice("0123456789abcdef") for _ in range(5))


def body(rng, pool, lines):
    return "\n".join(rng.choices(pool, k=lines))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def plant(rng, text, marker):
    lines = text.split("\n")
    i = rng.randrange(len(lines))
    lines[i] = lines[i] + "  // " + marker
    return "\n".join(lines)


def main():
    root = sys.argv[1]
    stamp = os.path.join(root, ".bench-stamp")
    if os.path.exists(stamp) and open(stamp).read() == VERSION:
        return
    if os.path.exists(root) and os.listdir(root):
        sys.exit(f"{root} exists and is not a tree of this version; remove it first")
    rng = random.Random(SEED)
    pool = [make_line(rng) for _ in range(40000)]

    searched = []  # paths of files the search reads, relative to root
    files = {}
    crlf = set()  # written with CR LF line ends, after the markers are planted
    for p in range(PROJECTS):
        proj = f"proj{p:02d}"
        modules = [ident(rng) for _ in range(6)]
        for i in range(FILES_PER_PROJECT):
            depth = rng.randint(1, 4)
            parts = [proj, "src"] + [rng.choice(modules) + str(rng.randint(0, 3)) for _ in range(depth - 1)]
            if rng.random() < 0.05:
                parts.append(rng.choice(["build", "Bin", "temp"]))  # searched: not pruned names
            name = NAMES[i % len(NAMES)] if i % 97 == 0 else f"{ident(rng)}{i}{rng.choice(EXTENSIONS)}"
            rel = "/".join(parts + [name])
            lines = int(rng.lognormvariate(4.9, 0.8)) + 5
            files[rel] = body(rng, pool, min(lines, 3000))
            if rng.random() < 0.05:
                crlf.add(rel)
            searched.append(rel)
        # Pruned folders and skipped files, each holding markers of both kinds.
        for pruned in ["node_modules/lib", ".git/objects", "obj/Debug", "bin/Release", "Library/cache", "src/Temp"]:
            for k in range(12):
                rel = f"{proj}/{pruned}/f{k}.js"
                files[rel] = plant(rng, plant(rng, body(rng, pool, 200), RARE_LITERAL), regex_marker(rng))
        for ext in [".png", ".dll", ".env.bak", ".txt.orig"]:
            rel = f"{proj}/assets/blob{ext}"
            files[rel] = plant(rng, plant(rng, body(rng, pool, 300), RARE_LITERAL), regex_marker(rng))

    order = sorted(files)
    targets = rng.sample(searched, REGEX_TARGETS)
    for rel in targets:
        files[rel] = plant(rng, files[rel], regex_marker(rng))
    for rel in rng.sample(searched, 40):
        files[rel] = plant(rng, files[rel], near_miss(rng))
    for rel in rng.sample(searched, 3):
        files[rel] = plant(rng, files[rel], RARE_LITERAL)
    invalid = set(rng.sample(searched, 6))

    for rel in order:
        text = files[rel]
        data = (text.replace("\n", "\r\n") if rel in crlf else text).encode("utf-8")
        if rel in invalid:
            # GBK text and stray bytes: not valid UTF-8 anywhere in the file.
            data = ("// " + rng.choice(CHINESE) + "\n").encode("gbk") + data + b"\n\xff\xfe tail " + \
                RARE_LITERAL.encode() + b" \xc3\n"
        write(os.path.join(root, rel), data)
    with open(stamp, "w") as f:
        f.write(VERSION)


if __name__ == "__main__":
    main()
