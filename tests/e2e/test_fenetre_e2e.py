#!/usr/bin/python3
"""End-to-end run of the real program, read and answered through AT-SPI.

    test_fenetre_e2e.py PROGRAM SOURCE_DIR

Publishes a folder of sous-parcs as TALVINOR through a private smbd in its own network
namespace (scripts/smbd-prive), on a private X display (scripts/sous-xvfb) and session
bus (dbus-run-session); starts PROGRAM there, reads its window and every dialog the way
a screen reader does, answers them, closes the window, then checks the files on disk.
A second, long run (each folder's attributes slowed down by strace) shows the window
alive meanwhile: the status bar names the sous-parc the run is at, the screen changes,
and real clicks and keys on the window act neither then nor after.
Exits 77 (skipped) when not root: the namespace and smbd need it.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

# How long the whole run may take, and one window or dialog.
DELAI_TOTAL = 60
DELAI = 10

TITRE = "Modification des fichiers Modeles.ini"
ACTION = 'Remplacer "Utiliser Local AppData..." par "Synchroniser Local AppData..."'

# The share: name -> {file: content}. Listing order is the file system's, so dialogs are
# recognised by their text, not by their position.
SOUS_PARCS = {
    "Atelier": {"Modeles.ini": b"[Chemins]\nLocAppData\n", "Bloque.tmp": b""},
    "Bureau": {"Modeles.ini": b"[Chemins]\r\nLocAppData\nAutre=1\rlocappdata\r\n LocAppData\n"},
    "Compta": {"Modeles.ini": b"[Chemins]\r\nSynLocAppData\r\n"},
    "Direction": {},
    # Hidden by Samba (setmode +h below): passed over although it has a line to change.
    "Cache": {"Modeles.ini": b"LocAppData\n"},
}
CACHE = "Cache"

# Each dialog expected, by text: (title, buttons in order, answer).
DIALOGUES = {
    "Le fichier Modeles.ini du sous-parc Atelier est actuellement utilisé. Il sera ignoré.\n"
    "Continuer ?": ("Avertissement", ["Oui", "Annuler"], "Oui"),
    "Le fichier Modeles.ini du sous-parc Direction n'existe pas encore.\nContinuer ?":
        ("Avertissement", ["Oui", "Annuler"], "Oui"),
    'Le fichier "Modeles.ini" du sous-parc "Bureau" va être modifié.\nConfirmer ?':
        ("Confirmation", ["Oui", "Non", "Annuler"], "Oui"),
}
RESUME = ("Nombre total de fichiers Modeles.ini : 2\n"
          "Nombre de fichiers Modeles.ini modifiés : 1\n"
          "Nombre total de changements : 2")

# The long run: that many more sous-parcs, already converted, each folder's DOS attributes
# read LENTEUR_US microseconds late. It shows no message but its summary (so that no key
# pressed on the window can reach a dialog that has just opened): the action is unticked,
# Atelier is not in use and Direction has a Modeles.ini meanwhile.
LONGS = 300
LENTEUR_US = 10000
RESUME_LONG = (f"Nombre total de fichiers Modeles.ini : {4 + LONGS}\n"
               "Nombre de fichiers Modeles.ini modifiés : 0\n"
               "Nombre total de changements : 0")
EN_COURS = re.compile(r"^Sous-parc (\d+) sur (\d+) : (.*)$")

# What the disk holds afterwards: Bureau rewritten with CR LF, the others untouched.
APRES = {("Bureau", "Modeles.ini"): b"[Chemins]\r\nSynLocAppData\r\nAutre=1\r\nSynLocAppData\r\n LocAppData\r\n"}


def echouer(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def verifier(condition, message):
    if not condition:
        echouer(message)


# --- inside the namespace, on the display and the session bus ---------------------------

def processus_du_programme(strace, delai):
    """The pid of the program that strace started, once it runs."""
    def trouve():
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        champs = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(champs[1]) == strace.pid:
                    return int(pid)
        return None
    import lecteur_ecran as le
    return le.attendre(trouve, delai, "the program under strace")


def dans_session(programme, partage):
    import lecteur_ecran as le
    import pyatspi

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    # LeakSanitizer cannot work under strace (ptrace): in the sanitizer build, the other
    # tests check for leaks.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    # Under strace, which slows the reading of each folder's attributes (fgetxattr, once a
    # folder) so that the long run lasts seconds; the program is strace's child.
    processus = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fgetxattr",
                                  "-e", f"inject=fgetxattr:delay_enter={LENTEUR_US}", programme], env=env)

    # The last resort against a wait that is not bounded (a D-Bus call that blocks).
    def chien_de_garde(*_):
        processus.kill()
        echouer("watchdog: the run took too long")

    signal.signal(signal.SIGALRM, chien_de_garde)
    signal.alarm(DELAI_TOTAL - 10)
    try:
        # Under strace on a loaded machine the start can take a while.
        app = le.application(processus_du_programme(processus, DELAI), 2 * DELAI)
        fenetre = le.fenetre(app, TITRE, DELAI)
        barre = le.descendants(fenetre, pyatspi.ROLE_STATUS_BAR)
        verifier(len(barre) == 1, f"{len(barre)} status bars")
        barre = barre[0]
        attendu = "Dossier TALVINOR : " + partage
        verifier(barre.name == attendu, f"status bar reads {barre.name!r}, expected {attendu!r}")

        confirme = le.un(fenetre, pyatspi.ROLE_CHECK_BOX, "Demander confirmation à chaque fichier")
        action = le.un(fenetre, pyatspi.ROLE_CHECK_BOX, ACTION)
        verifier(le.coche(confirme) and not le.coche(action), "check boxes not in their start states")
        le.agir(action, "Toggle")
        le.attendre(lambda: le.coche(action), DELAI, "the action check box to be ticked")

        ok = le.un(fenetre, pyatspi.ROLE_PUSH_BUTTON, "Ok")
        le.agir(ok, "Press")
        attendus = dict(DIALOGUES)
        precedent = None
        while True:
            d = le.dialogue_suivant(app, precedent, DELAI)
            print(f"dialog {d.titre!r}: {d.texte!r} {d.boutons}")
            if d.texte == RESUME:
                verifier(not attendus, f"summary came before {list(attendus)}")
                verifier((d.titre, d.boutons) == ("Information", ["OK"]),
                         f"summary has title {d.titre!r} and buttons {d.boutons}")
                d.repondre("OK")
                break
            verifier(d.texte in attendus, f"unexpected dialog {d.titre!r}: {d.texte!r}")
            # While a message waits, the status bar names its sous-parc among the 5 folders.
            nom = re.search(r"sous-parc \"?([A-Za-z]+)", d.texte).group(1)
            en_cours = EN_COURS.match(barre.name)
            verifier(en_cours and en_cours.group(2) == "5" and en_cours.group(3) == nom
                     and 1 <= int(en_cours.group(1)) <= 5,
                     f"during {d.texte!r} the status bar reads {barre.name!r}")
            titre, boutons, reponse = attendus.pop(d.texte)
            verifier((d.titre, d.boutons) == (titre, boutons),
                     f"dialog {d.texte!r} has title {d.texte!r} and buttons {d.boutons}")
            d.repondre(reponse)
            precedent = d.texte

        le.attendre(lambda: not le.alertes(app), DELAI, "the summary to close")
        le.attendre(lambda: barre.name == attendu, DELAI, "the share folder back in the status bar")

        run_long(app, fenetre, barre, ok, action, partage)
        verifier(barre.name == attendu, f"after the long run the status bar reads {barre.name!r}")

        le.agir(le.un(fenetre, pyatspi.ROLE_PUSH_BUTTON, "Annuler"), "Press")
        try:
            statut = processus.wait(DELAI)
        except subprocess.TimeoutExpired:
            echouer("the program did not end after Annuler")
        verifier(statut == 0, f"the program ended with status {statut}")
    finally:
        if processus.poll() is None:
            processus.kill()
            processus.wait()
    return 0


def run_long(app, fenetre, barre, ok, action, partage):
    """A run of seconds: the window answers and repaints, and ignores what is done to it."""
    import lecteur_ecran as le
    import pyatspi

    le.agir(action, "Toggle")
    le.attendre(lambda: not le.coche(action), DELAI, "the action check box to be unticked")
    bloque = os.path.join(partage, "Atelier", "Bloque.tmp")
    modeles_direction = os.path.join(partage, "Direction", "Modeles.ini")
    os.remove(bloque)
    with open(modeles_direction, "wb") as f:
        f.write(b"[Chemins]\r\nSynLocAppData\r\n")
    for i in range(LONGS):
        os.makedirs(os.path.join(partage, f"Z{i:03}"))
        with open(os.path.join(partage, f"Z{i:03}", "Modeles.ini"), "wb") as f:
            f.write(b"[Chemins]\r\nSynLocAppData\r\n")
    dossiers = str(len(SOUS_PARCS) + LONGS)

    # Where to click, found before the run: during it, each question to the window waits
    # for its next look at its events.
    entrees = le.ClavierSouris()
    centres = []
    for objet in (ok, action, le.un(fenetre, pyatspi.ROLE_PUSH_BUTTON, "Annuler")):
        x, y, w, h = le.etendue(objet)
        centres.append((x + w // 2, y + h // 2))

    zone = le.etendue(barre)
    textes = []
    images = []
    presse = False
    le.agir(ok, "Press")
    while True:
        alertes = le.alertes(app)
        if alertes:
            d = le.Dialogue(alertes[0])
            verifier(d.texte == RESUME_LONG, f"unexpected dialog in the long run {d.titre!r}: {d.texte!r}")
            d.repondre("OK")
            break
        # Each reading is an answer of the program's window thread, in the middle of the run.
        texte = barre.name
        en_cours = EN_COURS.match(texte)
        if en_cours and en_cours.group(2) == dossiers and (not textes or textes[-1] != texte):
            textes.append(texte)
            images.append(le.pixels(zone))
            if not presse:
                # Real clicks and keys, through the X server, on everything the window has.
                presse = True
                for x, y in centres:
                    entrees.cliquer(x, y)
                for touche in (0xFF0D, 0x0020, 0xFF1B):  # Return, space, Escape
                    entrees.touche(touche)
        time.sleep(0.05)
    entrees.fermer()
    print(f"long run: {len(textes)} progress texts read, e.g. {textes[:3]}")
    verifier(len(textes) >= 3, f"the status bar showed {textes} during the long run")
    rangs = [int(EN_COURS.match(t).group(1)) for t in textes]
    verifier(rangs == sorted(rangs), f"the ranks went backwards: {rangs}")
    verifier(len(set(images)) >= 2, "the screen did not change during the long run")
    verifier(presse, "no moment to press anything during the long run")

    # Nothing of what was pressed acted: no second run, the window open, the action ticked.
    time.sleep(1.0)
    verifier(not le.alertes(app), "a dialog came after the summary of the long run")
    verifier(not le.coche(action), "the action check box changed during the long run")
    le.fenetre(app, TITRE, DELAI)
    # The share as the first run left it, for the checks on disk at the end.
    with open(bloque, "wb"):
        pass
    os.remove(modeles_direction)


# --- outside: the share, the servers, the files afterwards ------------------------------

def principal(programme, source):
    if os.geteuid() != 0:
        print("SKIP: needs root (a private network namespace and smbd)", file=sys.stderr)
        return 77
    ici = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory(prefix="e2e-fenetre.") as temporaire:
        partage = os.path.join(temporaire, "partage")
        avant = {}
        for nom, fichiers in SOUS_PARCS.items():
            os.makedirs(os.path.join(partage, nom))
            for fichier, contenu in fichiers.items():
                with open(os.path.join(partage, nom, fichier), "wb") as f:
                    f.write(contenu)
                avant[(nom, fichier)] = contenu
        # A plain file at the top is not a sous-parc.
        with open(os.path.join(partage, "Lisezmoi.txt"), "wb") as f:
            f.write(b"LocAppData\n")

        interieur = (f'smbclient //127.0.0.1/TALVINOR -N -c "setmode {CACHE} +h" >/dev/null || exit 1; '
                     'exec dbus-run-session -- "$@"')
        commande = [os.path.join(source, "scripts/sous-xvfb"), "--",
                    os.path.join(source, "scripts/smbd-prive"), "run", partage, "--",
                    "/bin/sh", "-c", interieur, "sh",
                    sys.executable, os.path.abspath(__file__), "--dans-session", programme,
                    os.path.realpath(partage)]
        env = dict(os.environ, PYTHONPATH=ici, PYTHONDONTWRITEBYTECODE="1")
        # A group of its own, so that a run that hangs can be ended as a whole: each
        # script then stops its own server on its way out.
        run = subprocess.Popen(commande, env=env, start_new_session=True)
        try:
            statut = run.wait(DELAI_TOTAL)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGTERM)
            try:
                run.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
            echouer(f"the whole run took more than {DELAI_TOTAL} s")
        verifier(statut == 0, f"the run inside the session ended with status {statut}")

        for (nom, fichier), contenu in avant.items():
            with open(os.path.join(partage, nom, fichier), "rb") as f:
                lu = f.read()
            attendu = APRES.get((nom, fichier), contenu)
            verifier(lu == attendu, f"{nom}/{fichier} holds {lu!r}, expected {attendu!r}")
        verifier(sorted(os.listdir(os.path.join(partage, "Direction"))) == [],
                 "a file appeared in the sous-parc without Modeles.ini")
    print("PASS")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--dans-session":
        import lecteur_ecran
        try:
            sys.exit(dans_session(sys.argv[2], sys.argv[3]))
        except lecteur_ecran.Echec as e:
            echouer(e)
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(principal(sys.argv[1], sys.argv[2]))
