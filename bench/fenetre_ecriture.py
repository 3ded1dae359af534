#!/usr/bin/python3
"""A write run driven through the real window, beside the same run in a terminal.

    fenetre_ecriture.py PROGRAM SOURCE_DIR [--sous-parcs N] [--fois K]

Generates a share of N sous-parcs (2,000 unless told), each with a 2 KiB Modeles.ini of
CR LF lines, one of them to change, none in use and none missing, so that the summary is
the only dialog. On a private X display (scripts/sous-xvfb) and session bus, with a
private smbd publishing a fresh copy of it as TALVINOR (scripts/smbd-prive, one server
for all the runs), K times in turns:
  - the window: PROGRAM started, its window found through AT-SPI, the action ticked and
    the confirmation unticked, Ok pressed; timed from the press until the summary dialog
    shows (asked every 20 ms), then the summary checked, answered and the window closed;
  - the terminal: PROGRAM --terminal --remplacer --sans-confirmation --oui --json, timed
    from its exec to its exit, its summary's counts checked.
Each run gets a fresh copy and a sync first. Prints the medians. Exits 77 (skipped) when
not root: the namespace and smbd need it.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TITRE = "Modification des fichiers Modeles.ini"
ACTION = 'Remplacer "Utiliser Local AppData..." par "Synchroniser Local AppData..."'
CONFIRME = "Demander confirmation à chaque fichier"
PERIODE = 0.02


def resume(n):
    return (f"Nombre total de fichiers Modeles.ini : {n}\n"
            f"Nombre de fichiers Modeles.ini modifiés : {n}\n"
            f"Nombre total de changements : {n}")


def contenu(numero):
    lignes = ["[Modeles]"]
    i = 0
    while sum(len(l) + 2 for l in lignes) < 1900:
        lignes.append(f"Modele{i}=\\\\serveur\\modeles\\sous-parc{numero}\\modele{i}.dot")
        if i == 20:
            lignes.append("LocAppData")
        i += 1
    return ("\r\n".join(lignes) + "\r\n").encode()


def generer(partage, n):
    os.makedirs(partage)
    for i in range(n):
        dossier = os.path.join(partage, f"Sous-parc {i}")
        os.mkdir(dossier)
        with open(os.path.join(dossier, "Modeles.ini"), "wb") as f:
            f.write(contenu(i))


def copie_fraiche(modele, copie):
    shutil.rmtree(copie, ignore_errors=True)
    subprocess.run(["cp", "-a", "--reflink=never", modele, copie], check=True)
    os.sync()


class Echec(Exception):
    pass


# --- inside the namespace, on the display and the session bus ---------------------------

def run_fenetre(programme, copie, n):
    import lecteur_ecran as le
    import pyatspi

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    processus = subprocess.Popen([programme], env=env)
    try:
        app = le.application(processus.pid, 30)
        fenetre = le.fenetre(app, TITRE, 20)
        confirme = le.un(fenetre, pyatspi.ROLE_CHECK_BOX, CONFIRME)
        action = le.un(fenetre, pyatspi.ROLE_CHECK_BOX, ACTION)
        if le.coche(confirme):
            le.agir(confirme, "Toggle")
        if not le.coche(action):
            le.agir(action, "Toggle")
        le.attendre(lambda: le.coche(action) and not le.coche(confirme), 10, "the switches set")
        ok = le.un(fenetre, pyatspi.ROLE_PUSH_BUTTON, "Ok")
        debut = time.monotonic()
        le.agir(ok, "Press")
        while True:
            alertes = le.alertes(app)
            if alertes:
                duree = time.monotonic() - debut
                break
            if time.monotonic() - debut > 600:
                raise le.Echec("no summary after 600 s")
            time.sleep(PERIODE)
        d = le.Dialogue(alertes[0])
        if d.texte != resume(n):
            raise le.Echec(f"unexpected dialog {d.titre!r}: {d.texte!r}")
        d.repondre("OK")
        le.agir(le.un(fenetre, pyatspi.ROLE_PUSH_BUTTON, "Annuler"), "Press")
        processus.wait(20)
        return duree
    finally:
        if processus.poll() is None:
            processus.kill()
            processus.wait()


def run_terminal(programme, n):
    debut = time.monotonic()
    fait = subprocess.run([programme, "--terminal", "--remplacer", "--sans-confirmation", "--oui", "--json"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    duree = time.monotonic() - debut
    bilans = [json.loads(l) for l in fait.stdout.splitlines() if l.startswith('{"type":"bilan"')]
    if fait.returncode != 0 or len(bilans) != 1 or bilans[0]["fichiers_lus"] != n \
            or bilans[0]["fichiers_modifies"] != n:
        raise Echec(f"terminal run refused (status {fait.returncode}): {fait.stdout[-500:]}{fait.stderr[-500:]}")
    return duree


def dans_session(programme, modele, copie, n, fois):
    import lecteur_ecran
    import pyatspi

    pyatspi.setTimeout(120000, 120000)
    signal.alarm(3600)
    # The server's first query starts samba-dcerpcd: once, uncounted.
    copie_fraiche(modele, copie)
    run_terminal(programme, n)
    fenetre, terminal = [], []
    try:
        for i in range(fois):
            for k in ((0, 1) if i % 2 == 0 else (1, 0)):
                copie_fraiche(modele, copie)
                if k == 0:
                    fenetre.append(run_fenetre(programme, copie, n))
                else:
                    terminal.append(run_terminal(programme, n))
    except lecteur_ecran.Echec as e:
        raise Echec(str(e))
    ligne = (f"window, Ok pressed to summary shown: {statistics.median(fenetre):.3f} s; "
             f"terminal, exec to exit: {statistics.median(terminal):.3f} s "
             f"(medians of {fois}, {n} sous-parcs; window {', '.join(f'{t:.3f}' for t in fenetre)}; "
             f"terminal {', '.join(f'{t:.3f}' for t in terminal)})")
    with open(os.environ["FENETRE_ECRITURE_SORTIE"], "w") as f:
        f.write(ligne + "\n")
    return 0


# --- outside: the share and the servers --------------------------------------------------

def mesurer(programme, source, n, fois):
    e2e = os.path.join(source, "tests", "e2e")
    with tempfile.TemporaryDirectory(prefix="fenetre-ecriture.") as temporaire:
        modele = os.path.join(temporaire, "modele")
        copie = os.path.join(temporaire, "copie")
        generer(modele, n)
        os.mkdir(copie)
        sortie = os.path.join(temporaire, "sortie")
        commande = [os.path.join(source, "scripts/sous-xvfb"), "--",
                    os.path.join(source, "scripts/smbd-prive"), "run", copie, "--",
                    "dbus-run-session", "--",
                    "/usr/bin/python3", os.path.abspath(__file__), "--dans-session", programme, modele, copie,
                    str(n), str(fois)]
        # The saved originals of the runs go to a state folder of the measurement's own.
        env = dict(os.environ, PYTHONPATH=e2e, PYTHONDONTWRITEBYTECODE="1", FENETRE_ECRITURE_SORTIE=sortie,
                   XDG_STATE_HOME=os.path.join(temporaire, "etat"))
        run = subprocess.Popen(commande, env=env, start_new_session=True)
        try:
            statut = run.wait(3700)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGTERM)
            run.wait()
            raise Echec("the measurement took more than an hour")
        if statut != 0:
            raise Echec(f"the runs inside the session ended with status {statut}")
        with open(sortie) as f:
            return f.read().strip()


def principal():
    if len(sys.argv) >= 2 and sys.argv[1] == "--dans-session":
        try:
            return dans_session(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        except Echec as e:
            print(f"FAIL: {e}", file=sys.stderr)
            return 1
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("programme")
    arguments.add_argument("source")
    arguments.add_argument("--sous-parcs", type=int, default=2000)
    arguments.add_argument("--fois", type=int, default=3)
    a = arguments.parse_args()
    if os.geteuid() != 0:
        print("SKIP: needs root (a private network namespace and smbd)", file=sys.stderr)
        return 77
    try:
        print(mesurer(os.path.abspath(a.programme), os.path.abspath(a.source), a.sous_parcs, a.fois))
    except Echec as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(principal())
