#!/usr/bin/env python3
"""Checks the include graph of the source tree.

- platform/ includes neither proto/ nor daemon/, and proto/ never daemon/;
- no include cycle among the components of daemon/ (a component is a
  header and its source: cc/mod is cc/mod.hpp with cc/mod.cpp);
- each folder of daemon/ is one library (daemon/ itself is "."), every
  component is in a folder that is one, the links have no cycle, and a file
  includes only headers of its own library or of a library its library
  links, directly or through another.

Usage: include-graph.py ROOT --library=FOLDER:LINKED_FOLDER,... [...]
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

    links = {}
    for spec in args.library:
        folder, linked = spec.split(':')
        if folder in links:
            faults.append(f'daemon/{folder}: named as a library twice')
        links[folder] = [l for l in linked.split(',') if l]
    for folder in sorted(links):
        if not os.path.isdir(os.path.join(root, 'daemon', folder)):
            faults.append(f'daemon/{folder}: a library without its folder')
        for l in links[folder]:
            if l not in links:
                faults.append(f'daemon/{folder}: links {l}, which is no library')
    for group in strongly_connected(links, {f: set(l for l in ls if l in links) for f, ls in links.items()}):
        faults.append('library cycle among ' + ', '.join(group))

    def library_of(stem):
        return os.path.dirname(stem) or '.'

    if args.library:
        for folder in sorted({library_of(stem) for stem in components} - set(links)):
            faults.append(f'daemon/{folder}: a folder that is no library (add a row to daemon/CMakeLists.txt)')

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
                mine, theirs = library_of(stem), library_of(other)
                if mine in allowed and theirs in links and theirs not in allowed[mine]:
                    faults.append(f'{path}:{line}: {mine} includes "{target}" of {theirs}, which it does not link')

    for group in strongly_connected(components, edges):
        faults.append('include cycle among ' + ', '.join(group) + ': ' + ' -> '.join(one_cycle(group, edges)))

    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} fault(s) in the include graph')
        return 1
    for folder in sorted(links):
        count = sum(1 for stem in components if library_of(stem) == folder)
        name = 'daemon/' if folder == '.' else f'daemon/{folder}/'
        print(f'{name}: {count} components, links {", ".join(links[folder]) or "nothing"}')
    print(f'include graph: {len(components)} daemon components in {len(links)} libraries, no cycle, '
          'every include in its direction')
    return 0


if __name__ == '__main__':
    sys.exit(main())
