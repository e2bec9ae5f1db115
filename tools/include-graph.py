#!/usr/bin/env python3
"""Checks the include graph of the source tree.

- platform/ includes neither proto/ nor daemon/, and proto/ never daemon/;
- no include cycle among the components of daemon/ (a component is a
  header and its source: cc/mod is cc/mod.hpp with cc/mod.cpp);
- each component of daemon/ is in exactly one library, and a file includes
  only headers of its own library or of a library its library links.

Usage: include-graph.py ROOT --library=NAME:LINK,...:STEM,... [...]
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = ('.cpp', '.hpp')


def sources_under(root, top):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, name), root)


def includes_of(root, path):
    text = open(os.path.join(root, path), encoding='utf-8', errors='replace').read()
    for m in INCLUDE.finditer(text):
        yield text.count('\n', 0, m.start()) + 1, m.group(1)


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, without recursion; gives the components of more
    than one node and the nodes that include themselves."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1 or node in edges[node]:
                    found.append(sorted(group))
    return found


def one_cycle(group, edges):
    """A closed path through `group`, to show how the cycle goes."""
    members = set(group)
    start = group[0]
    path, seen = [start], {start}
    while True:
        nxt = sorted(n for n in edges[path[-1]] if n in members)
        back = [n for n in nxt if n == start]
        if back and len(path) > 1 or (back and start in edges[start]):
            return path + [start]
        fresh = [n for n in nxt if n not in seen]
        if not fresh:
            # Close the loop at the first node seen again.
            again = next(n for n in nxt if n in seen)
            return path[path.index(again):] + [again]
        path.append(fresh[0])
        seen.add(fresh[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('root')
    parser.add_argument('--library', action='append', default=[])
    args = parser.parse_args()
    root = args.root
    faults = []

    # The outer rule.
    for top, banned in (('platform', ('proto/', 'daemon/')), ('proto', ('daemon/',))):
        for path in sources_under(root, top):
            for line, target in includes_of(root, path):
                if target.startswith(banned):
                    faults.append(f'{path}:{line}: {top}/ must not include "{target}"')

    # The components of daemon/.
    components = {}
    for path in sources_under(root, 'daemon'):
        stem = os.path.splitext(os.path.relpath(path, 'daemon'))[0]
        components.setdefault(stem, []).append(path)

    library_of, links = {}, {}
    for spec in args.library:
        name, linked, stems = spec.split(':')
        links[name] = [l for l in linked.split(',') if l]
        for stem in filter(None, stems.split(',')):
            if stem in library_of:
                faults.append(f'daemon/{stem}: in both {library_of[stem]} and {name}')
            library_of[stem] = name
    if args.library:
        for stem in sorted(components):
            if stem not in library_of:
                faults.append(f'daemon/{stem}: in no library (add it to a list in daemon/CMakeLists.txt)')

    def reachable(name):
        seen, todo = {name}, [name]
        while todo:
            for l in links.get(todo.pop(), []):
                if l not in seen:
                    seen.add(l)
                    todo.append(l)
        return seen

    allowed = {name: reachable(name) for name in links}
    edges = {stem: set() for stem in components}
    for stem, paths in components.items():
        for path in paths:
            for line, target in includes_of(root, path):
                if not (target.startswith('daemon/') and target.endswith('.hpp')):
                    continue
                other = target[len('daemon/'):-len('.hpp')]
                if other not in components:
                    continue  # generated (build_info.hpp)
                if other != stem:
                    edges[stem].add(other)
                mine, theirs = library_of.get(stem), library_of.get(other)
                if mine and theirs and theirs not in allowed[mine]:
                    faults.append(f'{path}:{line}: {mine} includes "{target}" of {theirs}, which it does not link')

    for group in strongly_connected(components, edges):
        faults.append('include cycle among ' + ', '.join(group) + ': ' + ' -> '.join(one_cycle(group, edges)))

    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} fault(s) in the include graph')
        return 1
    print(f'include graph: {len(components)} daemon components, no cycle, every include in its direction')
    return 0


if __name__ == '__main__':
    sys.exit(main())
