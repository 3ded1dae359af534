#!/usr/bin/python3
"""Write runs of the real program, watched from outside: what it flushes, and how it
fares with few descriptors.

    test_ecriture_reelle.py PROGRAM SOURCE_DIR

Publishes a folder of sous-parcs as TALVINOR through a private smbd in its own network
namespace (scripts/smbd-prive) and runs PROGRAM --terminal --remplacer
--sans-confirmation --oui --json against fresh copies of it:
- under strace (-f -y): no flush of a whole file system (syncfs, sync), and every folder
  where two names were exchanged is flushed (fsync) after that exchange, the folder of a
  file reached through a symbolic link included;
- under hard descriptor limits of 16 and 32 (prlimit): every file rewritten, none failing
  for want of descriptors; under 10, where no file can be, the run says so once and
  changes nothing.
Exits 77 (skipped) when not root (the namespace and smbd need it) or without strace.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

DELAI = 120

# Enough sous-parcs for several batches (64 files at most each).
NOMBRE = 150
CONTENU = b"[Chemins]\r\nLocAppData\r\nAutre=1\r\n"
NOUVEAU = b"[Chemins]\r\nSynLocAppData\r\nAutre=1\r\n"
LIEN = "Lien"  # its Modeles.ini a relative link to a file in a folder of its own


def echouer(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def verifier(condition, message):
    if not condition:
        echouer(message)


def preparer(partage, nombre):
    shutil.rmtree(partage, ignore_errors=True)
    os.makedirs(partage)
    for i in range(nombre):
        dossier = os.path.join(partage, f"P{i:03d}")
        os.makedirs(dossier)
        with open(os.path.join(dossier, "Modeles.ini"), "wb") as f:
            f.write(CONTENU)
    interne = os.path.join(partage, LIEN, "interne")
    os.makedirs(interne)
    with open(os.path.join(interne, "Modeles.ini"), "wb") as f:
        f.write(CONTENU)
    os.symlink("interne/Modeles.ini", os.path.join(partage, LIEN, "Modeles.ini"))
    return [os.path.join(partage, f"P{i:03d}", "Modeles.ini") for i in range(nombre)] + [
        os.path.join(interne, "Modeles.ini")]


def lancer(prefixe, programme, etat, trace=False):
    env = dict(os.environ, XDG_STATE_HOME=etat, LANG="C.UTF-8")
    if trace:  # LeakSanitizer, in a sanitizer build, cannot work under ptrace
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    r = subprocess.run(prefixe + [programme, "--terminal", "--remplacer", "--sans-confirmation", "--oui", "--json"],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=DELAI)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def bilan(sortie):
    for ligne in sortie.splitlines():
        try:
            objet = json.loads(ligne)
        except ValueError:
            continue
        if objet.get("type") == "bilan":
            return objet
    return None


def tous_reecrits(fichiers, cas, sortie, erreurs):
    for f in fichiers:
        with open(f, "rb") as lu:
            contenu = lu.read()
        verifier(contenu == NOUVEAU, f"{cas}: {f} not rewritten: {contenu!r}\n{sortie[-2000:]}\n{erreurs[-2000:]}")
    b = bilan(sortie)
    verifier(b is not None and b.get("fichiers_modifies") == len(fichiers),
             f"{cas}: summary {b}, {len(fichiers)} files expected to be changed")
    verifier("Too many open files" not in sortie + erreurs and "Trop de fichiers" not in sortie + erreurs,
             f"{cas}: a file failed for want of descriptors:\n{sortie[-2000:]}")


# A line of strace -f -y: "PID name(args) = result", or split in two around another
# thread's calls ("PID name(args <unfinished ...>", "PID <... name resumed>rest").
LIGNE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")


def appels(trace):
    """(name, arguments, result or None while unfinished, index of its start) of each call,
    in the order they started."""
    debuts, resultat = {}, []
    for ligne in trace.splitlines():
        m = LIGNE.match(ligne)
        if not m:
            continue
        pid = m.group(1)
        if m.group(4):
            nom, reste = m.group(4), m.group(5)
            if reste.endswith("<unfinished ...>"):
                debuts[pid] = len(resultat)
                resultat.append([nom, reste[: -len("<unfinished ...>")], None])
                continue
            resultat.append([nom, reste, reste.rsplit("= ", 1)[-1]])
        elif pid in debuts:
            appel = resultat[debuts.pop(pid)]
            appel[1] += m.group(3)
            appel[2] = m.group(3).rsplit("= ", 1)[-1]
    return resultat


def flushes(programme, source, temporaire):
    partage = os.path.join(temporaire, "partage")
    fichiers = preparer(partage, NOMBRE)
    trace = os.path.join(temporaire, "trace")
    statut, sortie, erreurs = lancer(
        ["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=syncfs,sync,fsync,fdatasync,renameat2"], programme,
        os.path.join(temporaire, "etat-flush"), trace=True)
    verifier(statut == 0, f"strace: status {statut}: {erreurs[-2000:]}")
    tous_reecrits(fichiers, "strace", sortie, erreurs)
    with open(trace) as f:
        liste = appels(f.read())
    entiers = [a for a in liste if a[0] in ("syncfs", "sync")]
    verifier(not entiers, f"a whole file system flushed: {entiers[:3]}")
    # Each exchange, by the folder strace names for its descriptor, then the flushes of
    # that folder begun after it.
    echanges = {}
    for i, (nom, arguments, resultat) in enumerate(liste):
        if nom == "renameat2" and "RENAME_EXCHANGE" in arguments and resultat and resultat.startswith("0"):
            dossier = re.match(r"\d+<([^>]*)>", arguments)
            verifier(dossier, f"no folder shown for {arguments}")
            echanges.setdefault(dossier.group(1), []).append(i)
    verifier(len(echanges) == len(fichiers), f"{len(echanges)} folders with an exchange, {len(fichiers)} expected")
    verifier(os.path.realpath(os.path.join(partage, LIEN, "interne")) in echanges, "the link's target never exchanged")
    for dossier, indices in echanges.items():
        motif = re.compile(r"\d+<" + re.escape(dossier) + ">")
        apres = [i for i, (nom, arguments, resultat) in enumerate(liste)
                 if nom == "fsync" and i > max(indices) and motif.match(arguments) and resultat in (None, "0")]
        verifier(apres, f"{dossier}: not flushed after its exchange")
    print(f"strace: {len(echanges)} folders each flushed after their exchange, no syncfs nor sync")


# Each hard limit, and whether the run can rewrite a file at all under it: under 10, the
# program and the run's own (the share's and the sous-parc's folders, the saved run, the old
# file, the new one and its copy) leave no room, which it must say once, before any file.
LIMITES = [(10, False), (16, True), (32, True)]
REFUS = "Trop peu de fichiers ouverts permis"


def descripteurs(programme, source, temporaire):
    partage = os.path.join(temporaire, "partage")
    for limite, possible in LIMITES:
        fichiers = preparer(partage, 50)
        statut, sortie, erreurs = lancer(["prlimit", f"--nofile={limite}:{limite}", "--"], programme,
                                         os.path.join(temporaire, f"etat-{limite}"))
        cas = f"limit {limite}"
        verifier("Too many open files" not in sortie + erreurs, f"{cas}: a file failed for want of descriptors:\n"
                 f"{sortie[-2000:]}")
        if possible:
            verifier(statut == 0, f"{cas}: status {statut}:\n{sortie[-2000:]}\n{erreurs[-2000:]}")
            tous_reecrits(fichiers, cas, sortie, erreurs)
            print(f"{cas}: {len(fichiers)} files rewritten")
            continue
        # Refused once, clearly, and nothing changed.
        messages = [json.loads(l) for l in sortie.splitlines() if l.startswith("{")]
        erreurs_vues = [m for m in messages if m.get("type") == "message" and m.get("genre") == "Erreur"]
        verifier(statut == 1 and len(erreurs_vues) == 1 and REFUS in erreurs_vues[0]["texte"],
                 f"{cas}: status {statut}, errors {erreurs_vues}")
        for f in fichiers:
            with open(f, "rb") as lu:
                verifier(lu.read() == CONTENU, f"{cas}: {f} changed")
        print(f"{cas}: refused once: {erreurs_vues[0]['texte']!r}")


def dans_espace(programme, source, temporaire):
    flushes(programme, source, temporaire)
    descripteurs(programme, source, temporaire)
    return 0


def principal(programme, source):
    if os.geteuid() != 0:
        print("SKIP: needs root (a private network namespace and smbd)", file=sys.stderr)
        return 77
    if shutil.which("strace") is None or shutil.which("prlimit") is None:
        print("SKIP: needs strace and prlimit", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="ecriture-reelle.") as temporaire:
        partage = os.path.join(temporaire, "partage")
        os.makedirs(partage)
        commande = [os.path.join(source, "scripts/smbd-prive"), "run", partage, "--", sys.executable,
                    os.path.abspath(__file__), "--dans-espace", programme, source, os.path.realpath(temporaire)]
        statut = subprocess.run(commande, timeout=4 * DELAI).returncode
        verifier(statut == 0, f"the runs inside the namespace ended with status {statut}")
    print("PASS")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--dans-espace":
        sys.exit(dans_espace(sys.argv[2], sys.argv[3], sys.argv[4]))
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(principal(sys.argv[1], sys.argv[2]))
