#!/usr/bin/env python3
"""Folder-level include graph of the program's sources: fails on a cycle between
folders, or on a file outside app/ that includes an app/ header (the program's
start sits on top; everything else is handed what it needs)."""
import itertools
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.M)
SOURCES = ('.cpp', '.hpp', '.h', '.c')


def folder_edges(root):
    folders = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))}
    edges = {}  # (from, to) -> one file that makes the edge
    for dirpath, _, files in os.walk(root):
        top = os.path.relpath(dirpath, root).split(os.sep)[0]
        for name in files:
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                dst = m.group(1)
                if dst in folders and dst != top:
                    edges.setdefault((top, dst), os.path.relpath(path, root))
    return sorted(folders), edges


def cycles(folders, edges):
    """Strongly connected groups of more than one folder (Tarjan)."""
    graph = {f: sorted(b for (a, b) in edges if a == f) for f in folders}
    index, low, stack, on, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for f in folders:
        if f not in index:
            visit(f)
    return groups


def main(root):
    folders, edges = folder_edges(root)
    faults = []
    for group in cycles(folders, edges):
        faults.append('folders include each other: ' + ' <-> '.join(group))
        for a, b in itertools.permutations(group, 2):
            if (a, b) in edges:
                faults.append(f'  {a} -> {b} (for example {edges[(a, b)]})')
    for (a, b), example in sorted(edges.items()):
        if b == 'app':
            faults.append(f'{example} includes an app/ header; hand it what it needs instead')
    for line in faults:
        print(line)
    if not faults:
        print(f'{len(folders)} folders, {len(edges)} folder edges, no cycle')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
