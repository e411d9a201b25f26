#!/usr/bin/env python3
"""Checks that dependencies run one way through src/ and prints the module graph.

Modules are the folders under src/ (the driver's are driver/core, driver/channel,
driver/sessions, driver/trace). Each include is resolved from the including
file's folder, then from src/. Exit status 1 names every rule broken.
  --dot   prints the module graph as Graphviz text instead.
"""
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# What each module may include besides itself.
ALLOWED = {
    'platform': set(),
    'protocol': set(),
    'config': set(),
    'twain': {'protocol'},
    'pipe': {'platform', 'protocol'},
    'pages': {'protocol', 'twain'},
    'driver/trace': {'platform', 'protocol', 'twain'},
    'driver/channel': {'platform', 'pipe', 'protocol', 'twain', 'driver/trace'},
    'driver/sessions': {'platform', 'pipe', 'protocol', 'twain', 'driver/trace', 'driver/channel'},
    'driver/core': {'platform', 'pipe', 'protocol', 'twain', 'driver/trace', 'driver/channel', 'driver/sessions'},
    'proxy': {'platform', 'pipe', 'protocol', 'twain', 'pages', 'config'},
    'rdp': {'platform', 'protocol', 'config'},
    'server': {'platform', 'protocol', 'twain'},
    # The data source on top of the server end.
    'server/ds': {'platform', 'protocol', 'twain', 'server', 'config'},
    'simulator': {'platform', 'protocol', 'twain', 'pages', 'server'},
    'tools': {'platform', 'protocol', 'twain', 'simulator'},
}
# Made by the build (the project's version), found through its include path.
GENERATED = {'version.h'}
# What a host must know of the driver: its records and the trace formats its
# decoder reads.
HOST_VISIBLE = {
    'driver/core/host_interface.h',
    'driver/trace/decoder.h',
    'driver/trace/event_record.h',
    'driver/trace/guids.h',
    'driver/trace/message_formats.h',
    'driver/trace/trace_types.h',
}


def module_of(path):
    parts = path.split('/')
    if parts[0] == 'driver' and len(parts) > 2:
        return 'driver/' + parts[1]
    if parts[0] == 'server' and len(parts) > 2 and parts[1] == 'ds':
        return 'server/ds'
    return parts[0]


def main():
    edges = defaultdict(set)
    problems = []
    for folder, _, files in os.walk(ROOT):
        for name in files:
            if not name.endswith(('.h', '.cpp')):
                continue
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, ROOT).replace(os.sep, '/')
            src = module_of(rel)
            with open(full, encoding='utf-8') as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                local = os.path.normpath(os.path.join(folder, inc))
                target = local if os.path.exists(local) else os.path.normpath(os.path.join(ROOT, inc))
                if not os.path.exists(target):
                    if inc in GENERATED:
                        continue
                    problems.append(f'{rel}: "{inc}" not found')
                    continue
                trel = os.path.relpath(target, ROOT).replace(os.sep, '/')
                dst = module_of(trel)
                if dst == src:
                    continue
                edges[src].add(dst)
                allowed = ALLOWED.get(src)
                if allowed is None:
                    problems.append(f'{rel}: module {src} has no rule')
                elif dst in allowed:
                    continue
                elif src in ('simulator', 'tools', 'rdp') and trel in HOST_VISIBLE:
                    continue
                else:
                    problems.append(f'{rel}: {src} may not include {trel}')
    if '--dot' in sys.argv:
        print('// Who includes whom, folder by folder: made by tools/check_layers.py --dot')
        print('// (./run docs), so it always matches the code.')
        print('digraph modules {')
        print('  rankdir=BT; node [shape=box, fontname="Helvetica", fontsize=11];')
        print('  edge [color="#555555", arrowsize=0.7];')
        print('  subgraph cluster_driver { label="driver (liborvan.so / orvan.dll)"; fontname="Helvetica"; style=rounded;')
        for m in sorted(ALLOWED):
            if m.startswith('driver/'):
                print(f'    "{m}" [label="{m[7:]}"];')
        print('  }')
        print('  "proxy" [label="proxy (QelTwnPa.exe)"]; "simulator" [label="simulator (orvan-sim)"];')
        for src in sorted(edges):
            for dst in sorted(edges[src]):
                print(f'  "{src}" -> "{dst}";')
        print('}')
        return 0
    for p in problems:
        print('layers:', p)
    if not problems:
        print('layers: dependencies run one way (%d modules)' % len(ALLOWED))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
