#!/usr/bin/python3
"""How long a screen reader waits for the window during a write run.

    attente_lecteur.py PROGRAM SOURCE_DIR [--sous-parcs N] [--limite SECONDS]

Publishes a generated share of N sous-parcs (40,000 unless told; each Modeles.ini has
a line to change) as TALVINOR through a private smbd in its own network namespace
(scripts/smbd-prive), on a private X display (scripts/sous-xvfb) and session bus; starts
PROGRAM there, ticks the action, unticks the confirmation and presses Ok through AT-SPI,
then asks the window for its status bar's text every 0.15 s (and once a second for its
windows) until the summary comes, timing each question. Prints the longest wait, the number of questions and how long
the run took. With --limite, exits 1 when the longest wait reaches SECONDS.
Exits 77 (skipped) when not root: the namespace and smbd need it.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

TITRE = "Modification des fichiers Modeles.ini"
ACTION = 'Remplacer "Utiliser Local AppData..." par "Synchroniser Local AppData..."'
CONFIRME = "Demander confirmation à chaque fichier"
PERIODE = 0.15
MODELES = b"[Chemins]\r\nAutre=1\r\nLocAppData\r\nFin=2\r\n"


def resume(n):
    return (f"Nombre total de fichiers Modeles.ini : {n}\n"
            f"Nombre de fichiers Modeles.ini modifiés : {n}\n"
            f"Nombre total de changements : {n}")


class Echec(Exception):
    pass


# --- inside the namespace, on the display and the session bus ---------------------------

def dans_session(programme, n, delai_run):
    import lecteur_ecran as le
    import pyatspi

    # A question to a window that does not answer is timed, not given up after the
    # library's 0.8 s.
    pyatspi.setTimeout(120000, 120000)
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    processus = subprocess.Popen([programme], env=env)

    def chien_de_garde(*_):
        processus.kill()
        print("FAIL: watchdog: the run took too long", file=sys.stderr)
        os._exit(1)

    signal.signal(signal.SIGALRM, chien_de_garde)
    signal.alarm(int(delai_run) + 60)
    try:
        app = le.application(processus.pid, 30)
        fenetre = le.fenetre(app, TITRE, 20)
        barre = le.descendants(fenetre, pyatspi.ROLE_STATUS_BAR)
        if len(barre) != 1:
            raise le.Echec(f"{len(barre)} status bars")
        barre = barre[0]
        confirme = le.un(fenetre, pyatspi.ROLE_CHECK_BOX, CONFIRME)
        action = le.un(fenetre, pyatspi.ROLE_CHECK_BOX, ACTION)
        le.agir(confirme, "Toggle")
        le.agir(action, "Toggle")
        le.attendre(lambda: le.coche(action) and not le.coche(confirme), 10, "the switches set")
        ok = le.un(fenetre, pyatspi.ROLE_PUSH_BUTTON, "Ok")
        avant = barre.name

        # Every question is timed: the status bar's text every PERIODE seconds, and every
        # second the list of the application's windows, to see the summary come.
        attentes = []
        debut = time.monotonic()
        le.agir(ok, "Press")
        vu_en_cours = False
        prochaine_alerte = debut
        while True:
            t0 = time.monotonic()
            texte = barre.name
            attentes.append(time.monotonic() - t0)
            if texte.startswith("Sous-parc "):
                vu_en_cours = True
            if time.monotonic() >= prochaine_alerte:
                t1 = time.monotonic()
                alertes = le.alertes(app)
                attentes.append(time.monotonic() - t1)
                prochaine_alerte = time.monotonic() + 1.0
                if alertes:
                    d = le.Dialogue(alertes[0])
                    if d.texte != resume(n):
                        raise le.Echec(f"unexpected dialog {d.titre!r}: {d.texte!r}")
                    duree = time.monotonic() - debut
                    d.repondre("OK")
                    break
            if time.monotonic() - debut > delai_run:
                raise le.Echec(f"no summary after {delai_run} s")
            time.sleep(max(0.0, PERIODE - (time.monotonic() - t0)))
        le.attendre(lambda: barre.name == avant, 20, "the share folder back in the status bar")
        if not vu_en_cours:
            raise le.Echec("the status bar never showed the run's progress")
        le.agir(le.un(fenetre, pyatspi.ROLE_PUSH_BUTTON, "Annuler"), "Press")
        processus.wait(20)
        print(f"longest wait {max(attentes):.3f} s over {len(attentes)} questions; "
              f"median {sorted(attentes)[len(attentes) // 2]:.3f} s; run of {n} sous-parcs {duree:.1f} s",
              flush=True)
        with open(os.environ["ATTENTE_LECTEUR_SORTIE"], "w") as f:
            f.write(f"{max(attentes)}\n")
    finally:
        if processus.poll() is None:
            processus.kill()
            processus.wait()
    return 0


# --- outside: the share and the servers --------------------------------------------------

def generer(partage, n):
    os.makedirs(partage)
    for i in range(n):
        dossier = os.path.join(partage, f"SP{i:06}")
        os.mkdir(dossier)
        with open(os.path.join(dossier, "Modeles.ini"), "wb") as f:
            f.write(MODELES)


def mesurer(programme, source, n, delai_run=600):
    """The longest wait of one status bar question during a write run of n sous-parcs.
    None when not root."""
    if os.geteuid() != 0:
        return None
    e2e = os.path.join(source, "tests", "e2e")
    with tempfile.TemporaryDirectory(prefix="attente-lecteur.") as temporaire:
        partage = os.path.join(temporaire, "partage")
        generer(partage, n)
        sortie = os.path.join(temporaire, "attente")
        commande = [os.path.join(source, "scripts/sous-xvfb"), "--",
                    os.path.join(source, "scripts/smbd-prive"), "run", partage, "--",
                    "dbus-run-session", "--",
                    "/usr/bin/python3", os.path.abspath(__file__), "--dans-session", programme, str(n),
                    str(delai_run)]
        # The saved originals of the run go to a state folder of the measurement's own.
        env = dict(os.environ, PYTHONPATH=e2e, PYTHONDONTWRITEBYTECODE="1", ATTENTE_LECTEUR_SORTIE=sortie,
                   XDG_STATE_HOME=os.path.join(temporaire, "etat"))
        run = subprocess.Popen(commande, env=env, start_new_session=True)
        try:
            statut = run.wait(delai_run + 120)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGTERM)
            try:
                run.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
            raise Echec(f"the measurement took more than {delai_run + 120} s")
        if statut != 0:
            raise Echec(f"the run inside the session ended with status {statut}")
        with open(sortie) as f:
            return float(f.read())


def principal():
    if len(sys.argv) >= 2 and sys.argv[1] == "--dans-session":
        import lecteur_ecran
        try:
            return dans_session(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        except lecteur_ecran.Echec as e:
            print(f"FAIL: {e}", file=sys.stderr)
            return 1
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("programme")
    arguments.add_argument("source")
    arguments.add_argument("--sous-parcs", type=int, default=40000)
    arguments.add_argument("--limite", type=float)
    a = arguments.parse_args()
    if os.geteuid() != 0:
        print("SKIP: needs root (a private network namespace and smbd)", file=sys.stderr)
        return 77
    try:
        attente = mesurer(a.programme, a.source, a.sous_parcs)
    except Echec as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    print(f"longest wait of a screen reader's query during a run of {a.sous_parcs} sous-parcs: "
          f"{attente:.3f} s (target < 0.5 s)")
    if a.limite is not None and attente >= a.limite:
        print(f"FAIL: the window kept a screen reader waiting {attente:.3f} s (limit {a.limite} s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(principal())
