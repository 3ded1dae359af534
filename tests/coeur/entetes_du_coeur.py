#!/usr/bin/env python3
"""Keeps the core portable: the form and its run (src/sousparc) and the platform
interface (the headers of src/plateforme) include, directly or through our own headers,
only the C++ standard library and our own system-independent headers. A system header
(<unistd.h>, <sys/stat.h>, <windows.h>...), Qt, or one of our implementations
(src/plateforme/linux, src/partage/samba, src/app) there fails this test, with where.

Usage: entetes_du_coeur.py SRC"""

import pathlib
import re
import sys

STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex
concepts condition_variable coroutine deque exception execution filesystem format
forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
istream iterator latch limits list locale map memory memory_resource mutex new numbers
numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set
shared_mutex source_location span sstream stack stdexcept stop_token streambuf string
string_view syncstream system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal
cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())

# The compiler's own headers, the same on every system it targets.
DU_COMPILATEUR = {"emmintrin.h"}  # SSE2 intrinsics, behind #if defined(__SSE2__)

# Our own code that belongs to one system or one front end.
IMPLEMENTATIONS = ("plateforme/linux/", "plateforme/windows/", "partage/samba/", "app/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def main():
    src = pathlib.Path(sys.argv[1]).resolve()
    a_voir = sorted((src / "sousparc").glob("*.[hc]*")) + sorted((src / "plateforme").glob("*.h"))
    if not a_voir:
        print(f"nothing to check under {src}")
        return 1
    vus = set()
    fautes = []
    while a_voir:
        fichier = a_voir.pop()
        if fichier in vus:
            continue
        vus.add(fichier)
        texte = fichier.read_text(encoding="utf-8")
        for m in INCLUDE.finditer(texte):
            genre, nom = m.groups()
            ligne = texte.count("\n", 0, m.start()) + 1
            ou = f"{fichier.relative_to(src.parent)}:{ligne}"
            if genre == "<":
                if nom not in STANDARD and nom not in DU_COMPILATEUR:
                    fautes.append(f"{ou}: <{nom}> is not a C++ standard header")
                continue
            cible = next((c for c in (fichier.parent / nom, src / nom) if c.is_file()), None)
            if cible is None:
                fautes.append(f'{ou}: "{nom}" not found in {src}')
                continue
            relatif = cible.resolve().relative_to(src).as_posix()
            if relatif.startswith(IMPLEMENTATIONS):
                fautes.append(f'{ou}: "{nom}" is an implementation for one system or front end')
                continue
            a_voir.append(cible.resolve())
    for faute in fautes:
        print(faute)
    print(f"{len(vus)} files of the core and the platform interface checked")
    return 1 if fautes else 0


if __name__ == "__main__":
    sys.exit(main())
