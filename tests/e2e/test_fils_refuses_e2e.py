#!/usr/bin/python3
"""The real program when the system gives it no thread: each thread creation of a run
fails in turn (strace injects EAGAIN into the run's clone3, then into clone with clone3
absent, as on older kernels), every one of them from there on, and whole runs in a pids
cgroup of the test's own with a low pids.max (as a service with TasksMax).

    test_fils_refuses_e2e.py PROGRAM SOURCE_DIR

A share of small files and one large file (read as a flow, whose rewrite has threads of
its own) is published as TALVINOR through a private smbd in its own network namespace
(scripts/smbd-prive); each run goes through the terminal front end with --json --remplacer
--oui, in a mount namespace of its own where a copy of the share is bound over the
published folder, so that three runs go on at once. After each: the program ended by itself (never a signal), every file holds either
its old bytes or its new ones, each file with its new bytes has its old bytes in a saved
run, confirmed, no copy is kept of a file left as it was, nothing is left beside the
files, the counters say what is on disk, and each file left as it was is reported (its
write error, with the system's text), unless the share itself could not be looked up.
Exits 77 (skipped) when not root or without strace.
"""

import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "campagne"))
from campagne import executions_sauvees  # noqa: E402  (the store as the campaign reads it)

DELAI = 30
DELAI_TOTAL = 170
PETITS = [f"S{i:02d}" for i in range(1, 13)]
GROS = "Gros"
TEXTE_EAGAIN = os.strerror(11)  # "Resource temporarily unavailable", the program's text in C.UTF-8


def contenu(nom):
    if nom == GROS:  # beyond the 16 MiB held in memory: read as a flow
        return b"[Modeles]\r\n" + (b"x" * 1022 + b"\r\n") * (16 * 1024) + b"LocAppData\r\nfin\r\n"
    return f"[Modeles]\r\nNom={nom}\r\nLocAppData\r\nfin\r\n".encode()


def reecrit(nom):
    return contenu(nom).replace(b"\r\nLocAppData\r\n", b"\r\nSynLocAppData\r\n")


TOUS = PETITS + [GROS]


class Cas:
    """A share and a state folder of one run's own, `nom` under `base`. The run sees its
    share at the published folder: it runs in a mount namespace of its own where this one
    is bound over it, so that several runs go on at once."""

    def __init__(self, publie, base, nom):
        self.publie = publie
        self.partage = os.path.join(base, nom, "partage")
        self.etat = os.path.join(base, nom, "etat")
        self.trace = os.path.join(base, nom, "trace")
        os.makedirs(self.etat)
        for n in TOUS:
            os.makedirs(os.path.join(self.partage, n))
            with open(self.modeles(n), "wb") as f:
                f.write(contenu(n))

    def modeles(self, nom):
        return os.path.join(self.partage, nom, "Modeles.ini")

    def modeles_publie(self, nom):
        """As the run names it, in its manifest."""
        return os.path.join(self.publie, nom, "Modeles.ini")


def lancer(programme, cas, avant=(), preexec=None):
    """One run; `avant`: the command it runs under (strace). Its status (negative for a
    signal), its JSON lines and its standard error."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update({"XDG_STATE_HOME": cas.etat, "LC_ALL": "C.UTF-8"})
    if avant:
        # A sanitizer build's leak check stops the process's threads with ptrace, which
        # strace already holds: it would report what it could not scan.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    lier = ["unshare", "--mount", "--propagation", "private",
            "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', cas.partage, cas.publie]
    r = subprocess.run(lier + list(avant) + [programme, "--json", "--remplacer", "--oui"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=DELAI, preexec_fn=preexec)
    objets = []
    for ligne in r.stdout.decode("utf-8", "replace").splitlines():
        try:
            objets.append(json.loads(ligne))
        except ValueError:
            objets.append({"type": "?", "ligne": ligne})
    return r.returncode, objets, r.stderr.decode("utf-8", "replace")


def ecarts(cas, statut, objets, erreurs, deja=()):
    """What is wrong with a run that ended (an empty list when nothing); `deja`: the files a
    run before it rewrote already, which this one finds with nothing to replace."""
    if statut < 0 or statut not in (0, 1):
        return [f"statut {statut} ; erreurs {erreurs[-400:]!r}"]
    problemes = []
    fin = [o for o in objets if o.get("type") == "fin"]
    bilan = [o for o in objets if o.get("type") == "bilan"]
    if len(fin) != 1 or len(bilan) != 1 or fin[0]["statut"] != statut:
        return [f"sortie JSON incomplète: {objets[-3:]} ; erreurs {erreurs[-400:]!r}"]
    messages = [o for o in objets if o.get("type") == "message"]
    partage_introuvable = any(m["texte"] == "Dossier TALVINOR non trouvé." for m in messages)
    ecrits, laisses = [], []
    for nom in TOUS:
        with open(cas.modeles(nom), "rb") as f:
            octets = f.read()
        if octets == reecrit(nom):
            ecrits.append(nom)
        elif octets == contenu(nom):
            laisses.append(nom)
        else:
            problemes.append(f"{nom}: ni l'ancien ni le nouveau contenu ({len(octets)} octets)")
        restes = sorted(set(os.listdir(os.path.join(cas.partage, nom))) - {"Modeles.ini"})
        if restes:
            problemes.append(f"{nom}: laissé à côté: {restes}")
    nouveaux = [nom for nom in ecrits if nom not in deja]
    if bilan[0]["fichiers_modifies"] != len(nouveaux):
        problemes.append(f"{bilan[0]['fichiers_modifies']} comptés modifiés, {len(nouveaux)} réécrits")
    for nom in laisses:
        signale = [m for m in messages if m.get("sous_parc") == nom and m["genre"] == "Erreur"]
        if not partage_introuvable and not any(TEXTE_EAGAIN in m["texte"] for m in signale):
            problemes.append(f"{nom}: laissé tel quel sans erreur signalée ({signale})")
    # The store: each file rewritten has its old bytes in a copy confirmed "fait"; none of a
    # file left as it was.
    copies = {}
    for x in executions_sauvees(cas.etat):
        if x["probleme"]:
            problemes.append(f"{os.path.basename(x['dossier'])}: {x['probleme']}")
        for entree in x["entrees"]:
            try:
                with open(os.path.join(x["dossier"], entree["copie"]), "rb") as f:
                    octets = f.read()
            except OSError:
                octets = None
            copies.setdefault(entree["chemin"], []).append((octets, entree["copie"] in x["faits"]))
    for nom in ecrits:
        if (contenu(nom), True) not in copies.get(cas.modeles_publie(nom), []):
            problemes.append(f"{nom}: réécrit, mais son original n'est dans aucune exécution sauvegardée")
    for nom in laisses:
        if copies.get(cas.modeles_publie(nom)):
            problemes.append(f"{nom}: laissé tel quel, mais une copie en est gardée")
    return problemes


class Bilan:
    def __init__(self):
        self.violations = []

    def verifier(self, point, cas, resultat, deja=()):
        problemes = ecarts(cas, *resultat, deja=deja)
        if problemes:
            self.violations.append(f"{point}: " + "; ".join(problemes))
        return not problemes


def injectes(trace, appel):
    with open(trace) as f:
        return sum(ligne.startswith(appel + "(") and "(INJECTED)" in ligne for ligne in f)


def sous_strace(cas, avant_fixe, injection=None):
    """strace on the run's thread alone (the terminal's run works on the main thread; the
    share's lookup runs in a child process of its own, not followed)."""
    return (["strace", "-qq", "-o", cas.trace, "-e", "trace=clone,clone3"] + avant_fixe
            + (["-e", "inject=" + injection] if injection else []))


def balayer(programme, base, publie, bilan, appel, avant_fixe):
    """Each `appel` of the run's thread failing with EAGAIN in turn, and one beyond the
    last: as many as a run without failure makes, recorded first. Three runs at once."""
    cas = Cas(publie, base, f"{appel}-enregistre")
    if bilan.verifier(f"{appel}: enregistré", cas, lancer(programme, cas, sous_strace(cas, avant_fixe))):
        restants = [n for n in TOUS if open(cas.modeles(n), "rb").read() != reecrit(n)]
        if restants:
            bilan.violations.append(f"{appel}: enregistré sans faute, mais non réécrits: {restants}")
    with open(cas.trace) as f:
        creations = sum(ligne.startswith(appel + "(") for ligne in f)

    def un(n):
        cas = Cas(publie, base, f"{appel}-{n}")
        resultat = lancer(programme, cas, sous_strace(cas, avant_fixe, f"{appel}:error=EAGAIN:when={n}"))
        return n, cas, resultat, injectes(cas.trace, appel)

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for n, cas, resultat, injecte in pool.map(un, range(1, creations + 2)):
            attendu = 1 if n <= creations else 0
            if injecte != attendu:
                bilan.violations.append(f"{appel}:{n}: {injecte} échec(s) injecté(s), {attendu} attendu")
            bilan.verifier(f"{appel}:{n}", cas, resultat)
            shutil.rmtree(os.path.dirname(cas.partage))
    return creations


def groupe_pids(nom):
    """A child cgroup of the test's own with a pids limit: under cgroup v2 where its
    hierarchy has the pids controller, else under v1's. Its folder, or None and why not."""
    with open("/proc/self/mounts") as f:
        montages = [ligne.split() for ligne in f]
    with open("/proc/self/cgroup") as f:
        miens = [ligne.rstrip("\n").split(":", 2) for ligne in f]
    raisons = []
    for _, chemin, genre, options, *_ in montages:
        if genre == "cgroup2":
            propre = next((c for i, ctl, c in miens if i == "0" and ctl == ""), None)
        elif genre == "cgroup" and "pids" in options.split(","):
            propre = next((c for _, ctl, c in miens if "pids" in ctl.split(",")), None)
        else:
            continue
        if propre is None:
            continue
        parent = os.path.join(chemin, propre.lstrip("/"))
        if genre == "cgroup2":
            try:
                with open(os.path.join(parent, "cgroup.controllers")) as f:
                    if "pids" not in f.read().split():
                        raisons.append(f"{parent}: pas de contrôleur pids en v2")
                        continue
            except OSError as e:
                raisons.append(f"{parent}: {e}")
                continue
        dossier = os.path.join(parent, nom)
        try:
            os.mkdir(dossier)
        except OSError as e:
            raisons.append(f"{dossier}: {e}")
            continue
        if not os.path.exists(os.path.join(dossier, "pids.max")):
            try:
                with open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                    f.write("+pids")
            except OSError as e:
                raisons.append(f"{parent}: +pids refusé: {e}")
        if os.path.exists(os.path.join(dossier, "pids.max")):
            return dossier, None
        os.rmdir(dossier)
    return None, "; ".join(raisons) or "aucune hiérarchie de cgroups avec le contrôleur pids"


def retirer_groupe(dossier):
    for _ in range(100):
        try:
            os.rmdir(dossier)
            return
        except OSError:
            time.sleep(0.05)  # its last task (the lookup's child) still ending
    print(f"cgroup {dossier} non retiré", file=sys.stderr)


def dans_groupe(programme, base, publie, bilan):
    dossier, raison = groupe_pids(f"modeles-ini-fils-{os.getpid()}")
    if dossier is None:
        print(f"SKIP (cgroup pids): {raison}")
        return
    try:
        # 2: the run's thread and one more task (the share's lookup takes it first, then
        # the hold of old files); 17: room for 16 threads besides the run's.
        for maximum in (2, 17):
            with open(os.path.join(dossier, "pids.max"), "w") as f:
                f.write(str(maximum))
            cas = Cas(publie, base, f"pids-{maximum}")

            def entrer():
                with open(os.path.join(dossier, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))

            bilan.verifier(f"pids.max={maximum}", cas, lancer(programme, cas, preexec=entrer))
            with open(os.path.join(dossier, "pids.events")) as f:
                refus = f.read().split()
            print(f"pids.max={maximum}: tâches refusées par le cgroup jusqu'ici: {refus}")
            shutil.rmtree(os.path.dirname(cas.partage))
    finally:
        retirer_groupe(dossier)


def dans_espace(programme, publie):
    bilan = Bilan()
    with tempfile.TemporaryDirectory(prefix="fils-refuses.") as base:
        creations = balayer(programme, base, publie, bilan, "clone3", [])
        print(f"clone3: {creations} créations, chacune refusée à son tour")
        # clone3 absent (ENOSYS): threads and the lookup's child made with clone.
        creations = balayer(programme, base, publie, bilan, "clone", ["-e", "inject=clone3:error=ENOSYS"])
        print(f"clone (sans clone3): {creations} créations, chacune refusée à son tour")
        # No thread at all for the run's thread, from its first; then a run with them.
        cas = Cas(publie, base, "clone3-toujours")
        bilan.verifier("clone3:1+", cas, lancer(programme, cas, sous_strace(cas, [], "clone3:error=EAGAIN:when=1+")))
        deja = [n for n in TOUS if open(cas.modeles(n), "rb").read() == reecrit(n)]
        bilan.verifier("clone3:1+, puis une exécution sans faute", cas, lancer(programme, cas), deja)
        restants = [n for n in TOUS if open(cas.modeles(n), "rb").read() != reecrit(n)]
        if restants:
            bilan.violations.append(f"clone3:1+, puis sans faute: non réécrits {restants}")
        dans_groupe(programme, base, publie, bilan)
    for v in bilan.violations:
        print("VIOLATION " + v)
    return 1 if bilan.violations else 0


def principal(programme, source):
    if os.geteuid() != 0:
        print("SKIP: needs root (a private network namespace and smbd, strace, cgroups)", file=sys.stderr)
        return 77
    if shutil.which("strace") is None:
        print("SKIP: strace is not installed", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="e2e-fils.") as temporaire:
        partage = os.path.join(temporaire, "partage")
        os.makedirs(partage)
        commande = [os.path.join(source, "scripts/smbd-prive"), "run", partage, "--",
                    sys.executable, os.path.abspath(__file__), "--dans-espace", programme, os.path.realpath(partage)]
        run = subprocess.Popen(commande, start_new_session=True)
        try:
            statut = run.wait(DELAI_TOTAL)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGTERM)
            run.wait()
            print(f"FAIL: the whole test took more than {DELAI_TOTAL} s")
            return 1
    if statut != 0:
        print(f"FAIL: status {statut}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--dans-espace":
        sys.exit(dans_espace(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(principal(sys.argv[1], sys.argv[2]))
