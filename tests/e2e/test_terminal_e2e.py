#!/usr/bin/python3
"""End-to-end runs of the real program without a window: in a real pseudo-terminal, and
with nobody to answer (standard input not a terminal), as over ssh and under cron.

    test_terminal_e2e.py PROGRAM SOURCE_DIR

Publishes a folder of sous-parcs as TALVINOR through a private smbd in its own network
namespace (scripts/smbd-prive) and runs PROGRAM against it, answering its questions by
keys typed on the terminal's other side, then checks the messages, the summary, the exit
status, the terminal's settings and the files on disk. The share, the messages, their
answers and the files afterwards are the window's end-to-end table.
Exits 77 (skipped) when not root: the namespace and smbd need it.
"""

import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_fenetre_e2e as fenetre  # noqa: E402  (its table: share, messages, files after)

DELAI = 15
DELAI_TOTAL = 150

SOUS_PARCS = fenetre.SOUS_PARCS
CACHE = fenetre.CACHE
APRES = fenetre.APRES
ACTION = fenetre.ACTION
echouer = fenetre.echouer
verifier = fenetre.verifier
CONFIRMER = "Demander confirmation à chaque fichier"
TOUCHE = {"Oui": "o", "Non": "n", "Annuler": "a"}
GENRE = {titre: titre for titre, _, _ in fenetre.DIALOGUES.values()}


def texte_de(nom):
    """The window table's message about sous-parc `nom`."""
    for texte in fenetre.DIALOGUES:
        if re.search(rf'sous-parc "?{nom}"? ', texte):
            return texte
    raise KeyError(nom)


OCCUPE, ABSENT, CONFIRMATION = texte_de("Atelier"), texte_de("Direction"), texte_de("Bureau")
SANS_COMPTA = [n for n in SOUS_PARCS if n != "Compta"]


def resume(lus, modifies, changements):
    return (f"Nombre total de fichiers Modeles.ini : {lus}\n"
            f"Nombre de fichiers Modeles.ini modifiés : {modifies}\n"
            f"Nombre total de changements : {changements}")


assert fenetre.RESUME == resume(2, 1, 2)


def preparer(partage, presents):
    """The share as the table has it, with only the sous-parcs `presents` (the hidden one
    always: its hidden attribute lives on the folder, which is kept)."""
    for nom, fichiers in SOUS_PARCS.items():
        dossier = os.path.join(partage, nom)
        if nom == CACHE:
            os.makedirs(dossier, exist_ok=True)
            for f in os.listdir(dossier):
                os.remove(os.path.join(dossier, f))
        else:
            shutil.rmtree(dossier, ignore_errors=True)
            if nom not in presents:
                continue
            os.makedirs(dossier)
        for fichier, contenu in fichiers.items():
            with open(os.path.join(dossier, fichier), "wb") as f:
                f.write(contenu)


def verifier_disque(partage, presents, bureau_ecrit, cas):
    for nom in presents:
        for fichier, contenu in SOUS_PARCS[nom].items():
            with open(os.path.join(partage, nom, fichier), "rb") as f:
                lu = f.read()
            attendu = APRES.get((nom, fichier), contenu) if bureau_ecrit else contenu
            verifier(lu == attendu, f"{cas}: {nom}/{fichier} holds {lu!r}, expected {attendu!r}")
        verifier(sorted(os.listdir(os.path.join(partage, nom))) == sorted(SOUS_PARCS[nom]),
                 f"{cas}: {nom} holds {os.listdir(os.path.join(partage, nom))}")


def environnement(changements):
    env = dict(os.environ)
    for v in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(v, None)
    env.update(changements)
    return env


# --- in a pseudo-terminal --------------------------------------------------------------

class Terminal:
    """PROGRAM on a new pseudo-terminal that is its controlling terminal, as a login
    over ssh gives; standard error apart, in a file."""

    def __init__(self, commande, env, erreurs):
        self.maitre, self.esclave = os.openpty()
        fcntl.ioctl(self.esclave, termios.TIOCSWINSZ, b"\x18\x00\x50\x00\x00\x00\x00\x00")  # 24 x 80
        self.avant = termios.tcgetattr(self.esclave)
        esclave = self.esclave

        def controle():
            os.setsid()
            fcntl.ioctl(esclave, termios.TIOCSCTTY, 0)

        self.processus = subprocess.Popen(commande, env=env, stdin=esclave, stdout=esclave, stderr=erreurs,
                                          preexec_fn=controle)
        self.brut = b""
        self.lu = 0  # how much of the normalised text has been taken

    def lire(self, delai):
        pret, _, _ = select.select([self.maitre], [], [], delai)
        if pret:
            try:
                self.brut += os.read(self.maitre, 65536)
            except OSError:
                pass

    def texte(self):
        """What the terminal shows as text: line ends as \\n, the progress line (rewritten
        in place, then cleared) taken out."""
        t = self.brut.decode("utf-8", "replace").replace("\r\n", "\n")
        return re.sub(r"\r[^\r\n]*?\x1b\[K", "", t)

    def attendre(self, motif, quoi, aussitot=False):
        """The next text that matches; with `aussitot`, right where the last one ended."""
        fin = time.monotonic() + DELAI
        while True:
            motif_c = re.compile(motif, re.S)
            m = (motif_c.match if aussitot else motif_c.search)(self.texte(), self.lu)
            if m:
                self.lu = m.end()
                return m
            if time.monotonic() > fin or self.processus.poll() is not None and not select.select(
                    [self.maitre], [], [], 0.2)[0]:
                echouer(f"waiting for {quoi}; the terminal shows {self.texte()[self.lu:]!r}")
            self.lire(0.1)

    def taper(self, touches):
        os.write(self.maitre, touches.encode())

    def fin(self):
        try:
            statut = self.processus.wait(DELAI)
        except subprocess.TimeoutExpired:
            self.processus.kill()
            self.processus.wait()
            echouer("the program did not end")
        self.lire(0.1)
        apres = termios.tcgetattr(self.esclave)
        os.close(self.maitre)
        os.close(self.esclave)
        return statut, apres


MESSAGE = r"(Avertissement|Erreur|Information|Confirmation)\n(.*?)\n(\[[^\n]*\? )"
INVITE_MESSAGE = {
    "Oui Annuler": "[o] Oui  [a] Annuler  (Entrée : Oui, Échap : Annuler) ? ",
    "Oui Non Annuler": "[o] Oui  [n] Non  [a] Annuler  (Entrée : Oui, Échap : Annuler) ? ",
    "OK": "[Entrée] OK ? ",
}


def en_terminal(programme, partage, cas):
    """One run in the pseudo-terminal; `cas` says what to type and what must come of it."""
    nom = cas["nom"]
    preparer(partage, cas["presents"])
    with tempfile.TemporaryFile() as erreurs:
        t = Terminal([programme] + cas.get("arguments", []), environnement(cas.get("env", {})), erreurs)
        try:
            # Keys typed before any question (while the share is looked up) answer none.
            t.taper(cas.get("en_avance", ""))
            t.attendre(r"Dossier TALVINOR : ([^\n]*)\n", "the share folder")
            dossier = re.search(r"Dossier TALVINOR : ([^\n]*)\n", t.texte()).group(1)
            verifier(dossier == partage, f"{nom}: share folder shown as {dossier!r}")
            for question, touche, dit in cas.get("interrupteurs", []):
                t.attendre(re.escape(question) + r" \?\n\[o\] Oui  \[n\] Non  \(Entrée : (Oui|Non), Échap : "
                           r"abandonner\) \? ", question)
                t.taper(touche)
                # The keys typed do not show: only the answer they chose.
                t.attendre(re.escape(dit) + "\n", f"{question} answered {dit}", aussitot=True)
            vus = []
            arret = None
            bureau_lu = False
            bureau_ecrit = False
            while True:
                m = t.attendre(MESSAGE, f"a message after {vus}")
                genre, texte, invite = m.groups()
                if not vus:
                    # No GUI was started: no Qt platform plugin (xcb, offscreen...) loaded.
                    with open(f"/proc/{t.processus.pid}/maps") as f:
                        plugins = [ligne.split()[-1] for ligne in f if "/platforms/" in ligne]
                    verifier(not plugins, f"{nom}: a GUI platform was loaded: {plugins}")
                if "signal" in cas and not vus:
                    return signaler(t, cas, partage)
                if genre == "Information":
                    break
                verifier(arret is None, f"{nom}: {texte!r} came after the run was stopped at {arret!r}")
                verifier(texte in cas["reponses"] and texte not in vus, f"{nom}: unexpected message {texte!r}")
                titre, boutons, _ = fenetre.DIALOGUES[texte]
                verifier(genre == titre and invite == INVITE_MESSAGE[" ".join(boutons)],
                         f"{nom}: {texte!r} shown as {genre!r} with {invite!r}")
                touches, reponse = cas["reponses"][texte]
                vus.append(texte)
                t.taper(touches)
                t.attendre(re.escape(reponse) + "\n", f"{texte!r} answered {reponse}", aussitot=True)
                if texte == CONFIRMATION:
                    bureau_lu = True
                    bureau_ecrit = reponse == "Oui"
                if reponse == "Annuler":
                    arret = texte
            verifier(invite == INVITE_MESSAGE["OK"], f"{nom}: summary's prompt {invite!r}")
            if arret is None:
                verifier(sorted(vus) == sorted(cas["reponses"]), f"{nom}: messages {vus}")
            # Counts that follow from the messages seen: Bureau read when its confirmation
            # came; Compta (no message) only in runs that went to their end.
            if cas.get("sans_confirmation"):
                bureau_lu = bureau_ecrit = True
            lus = int(bureau_lu) + int("Compta" in cas["presents"])
            attendu = resume(lus, int(bureau_ecrit), 2 * int(bureau_lu))
            if cas.get("lus_sans_changement"):
                attendu = resume(2, 0, 0)
            verifier(texte == attendu, f"{nom}: summary {texte!r}, expected {attendu!r}")
            t.taper(cas.get("fin", "\r"))
            t.attendre("OK\n", "the summary answered", aussitot=True)
            statut, apres = t.fin()
        finally:
            if t.processus.poll() is None:
                t.processus.kill()
                t.processus.wait()
        erreurs.seek(0)
        texte_erreurs = erreurs.read().decode("utf-8", "replace")
    attendu = 1 if arret else 0
    verifier(statut == attendu, f"{nom}: status {statut}, expected {attendu}; errors {texte_erreurs!r}")
    verifier(apres == t.avant, f"{nom}: the terminal's settings changed: {t.avant} -> {apres}")
    # The progress line, on a terminal: the status bar's text, rewritten in place.
    verifier(re.search(r"\rSous-parc \d sur [45] : [A-Za-z]+\x1b\[K", t.brut.decode("utf-8", "replace")),
             f"{nom}: no progress line shown: {t.brut!r}")
    verifier("Reinstalling" not in texte_erreurs and "qt." not in texte_erreurs,
             f"{nom}: Qt was started: {texte_erreurs!r}")
    verifier_disque(partage, cas["presents"], bureau_ecrit, nom)
    print(f"{nom}: {vus} status {statut}")


def signaler(t, cas, partage):
    """Ended by a signal at its first question: the terminal as it was, nothing written."""
    pendant = termios.tcgetattr(t.esclave)
    verifier(not pendant[3] & termios.ICANON, f"{cas['nom']}: no single-key mode at a question")
    if cas["signal"] == signal.SIGINT:
        t.taper("\x03")  # Ctrl-C, which the terminal turns into SIGINT for its program
    else:
        t.processus.send_signal(cas["signal"])
    statut, apres = t.fin()
    verifier(statut == -cas["signal"], f"{cas['nom']}: status {statut}")
    verifier(apres == t.avant, f"{cas['nom']}: the terminal's settings changed: {t.avant} -> {apres}")
    verifier_disque(partage, cas["presents"], False, cas["nom"])
    print(f"{cas['nom']}: ended by signal {cas['signal']}, terminal restored")


# --- with nobody to answer -------------------------------------------------------------

def sans_terminal(programme, arguments, env=None):
    r = subprocess.run([programme] + arguments, env=environnement(env or {}), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=DELAI)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def lignes_json(sortie, cas):
    objets = []
    for ligne in sortie.splitlines():
        try:
            objets.append(json.loads(ligne))
        except ValueError:
            echouer(f"{cas}: not a JSON line on standard output: {ligne!r}")
    verifier(objets and objets[0]["type"] == "debut" and objets[-1]["type"] == "fin", f"{cas}: {objets}")
    return objets


def sans_personne(programme, partage):
    tout = list(SOUS_PARCS)

    # --oui: every question Oui, the file written, status 0, and no progress line.
    preparer(partage, tout)
    statut, sortie, erreurs = sans_terminal(programme, ["--remplacer", "--oui"])
    verifier(statut == 0, f"--oui: status {statut}: {erreurs!r}")
    for texte in fenetre.DIALOGUES:
        verifier(texte + "\n" in sortie, f"--oui: {texte!r} not shown in {sortie!r}")
    verifier(fenetre.RESUME in sortie, f"--oui: no summary in {sortie!r}")
    verifier("\r" not in sortie and "Sous-parc " not in sortie, f"--oui: progress shown without a terminal")
    verifier_disque(partage, tout, True, "--oui")

    # Without --oui: the first question ends the run as Annuler, said on standard error.
    preparer(partage, tout)
    statut, sortie, erreurs = sans_terminal(programme, ["--remplacer"])
    verifier(statut == 1, f"no --oui: status {statut}")
    verifier("pas de terminal pour répondre" in erreurs and "réponse Annuler" in erreurs,
             f"no --oui: standard error {erreurs!r}")
    verifier(sortie.count("? Annuler\n") == 1 and "Nombre total de fichiers Modeles.ini : " in sortie,
             f"no --oui: {sortie!r}")
    verifier_disque(partage, tout, False, "no --oui")

    # --json, twice: the first run changes, the second finds nothing left to change.
    preparer(partage, tout)
    for passage, (modifies, changements) in enumerate([(1, 2), (0, 0)]):
        cas = f"--json run {passage + 1}"
        statut, sortie, erreurs = sans_terminal(programme, ["--json", "--remplacer", "--oui"])
        verifier(statut == 0, f"{cas}: status {statut}: {erreurs!r}")
        objets = lignes_json(sortie, cas)
        debut = objets[0]
        verifier(debut["dossier"] == partage and debut["remplacer"] and debut["confirmation"], f"{cas}: {debut}")
        messages = [o for o in objets if o["type"] == "message"]
        attendus = dict(fenetre.DIALOGUES) if passage == 0 else {OCCUPE: fenetre.DIALOGUES[OCCUPE],
                                                                 ABSENT: fenetre.DIALOGUES[ABSENT]}
        for m in messages[:-1]:
            verifier(m["texte"] in attendus, f"{cas}: unexpected {m}")
            titre, boutons, _ = attendus.pop(m["texte"])
            sous_parc = re.search(r'sous-parc "?([A-Za-z]+)', m["texte"]).group(1)
            verifier((m["genre"], m["boutons"], m["reponse"], m["sous_parc"]) == (titre, boutons, "Oui", sous_parc),
                     f"{cas}: {m}")
        verifier(not attendus, f"{cas}: missing {list(attendus)}")
        verifier(messages[-1] == {"type": "message", "genre": "Information", "texte": resume(2, modifies, changements),
                                  "sous_parc": None, "boutons": ["OK"], "reponse": "OK"}, f"{cas}: {messages[-1]}")
        bilan = [o for o in objets if o["type"] == "bilan"]
        verifier(len(bilan) == 1, f"{cas}: {bilan}")
        bilan = bilan[0]
        verifier((bilan["fichiers_lus"], bilan["fichiers_modifies"], bilan["changements"], bilan["arretee"])
                 == (2, modifies, changements, False), f"{cas}: {bilan}")
        verifier((bilan["execution"] is not None) == (modifies > 0), f"{cas}: saved run {bilan['execution']!r}")
        verifier(objets[-1]["statut"] == 0, f"{cas}: {objets[-1]}")
        verifier_disque(partage, tout, True, cas)
        if passage == 0:
            # The saved run is the one --restaurer names.
            listage = subprocess.run([programme, "--lister-executions"], capture_output=True, text=True,
                                     timeout=DELAI)
            verifier(bilan["execution"] in listage.stdout, f"{cas}: {bilan['execution']} not in {listage.stdout!r}")

    # --json alone: nothing replaced (said), stopped at the first question, status 1.
    preparer(partage, tout)
    statut, sortie, erreurs = sans_terminal(programme, ["--json"])
    verifier(statut == 1, f"--json alone: status {statut}")
    verifier("sans --remplacer, aucune ligne n'est remplacée" in erreurs, f"--json alone: {erreurs!r}")
    objets = lignes_json(sortie, "--json alone")
    messages = [o for o in objets if o["type"] == "message"]
    verifier(messages[0]["texte"] in (OCCUPE, ABSENT) and messages[0]["reponse"] == "Annuler"
             and messages[-1]["genre"] == "Information" and len(messages) == 2, f"--json alone: {messages}")
    bilan = [o for o in objets if o["type"] == "bilan"][0]
    verifier(bilan["arretee"] and bilan["fichiers_modifies"] == 0 and bilan["changements"] == 0,
             f"--json alone: {bilan}")
    verifier_disque(partage, tout, False, "--json alone")

    # A wrong command line: status 2, nothing run.
    for arguments in (["--terminal", "--inconnue"], ["--oui", "--restaurer"], ["--json", "fichier"]):
        statut, sortie, erreurs = sans_terminal(programme, arguments)
        verifier(statut == 2 and sortie == "" and "Utilisation : modeles-ini" in erreurs,
                 f"{arguments}: status {statut}, {sortie!r}, {erreurs!r}")
    print("without a terminal: --oui, no --oui, --json twice, --json alone, wrong switches")


# The runs in the terminal. `reponses`: message -> (keys typed, answer expected).
def cas_terminal():
    oui = {texte: (TOUCHE[reponse], reponse) for texte, (_, _, reponse) in fenetre.DIALOGUES.items()}
    tout = list(SOUS_PARCS)
    action_oui = [(ACTION, "o", "Oui"), (CONFIRMER, "\r", "Oui")]
    return [
        # Chosen by itself: no display, a terminal. Enter answers the missing file (Oui).
        {"nom": "tout_oui", "presents": tout, "interrupteurs": action_oui, "en_avance": "na",
         "reponses": {**oui, ABSENT: ("\r", "Oui")}},
        # --terminal with a display named that nobody serves: Qt is never started.
        # Function keys and other letters are ignored; n declines the write.
        {"nom": "confirmation_non", "arguments": ["--terminal"], "env": {"DISPLAY": ":97"}, "presents": tout,
         "interrupteurs": [(ACTION, "xo", "Oui"), (CONFIRMER, "o", "Oui")],
         "reponses": {**oui, CONFIRMATION: ("\x1b[Az n", "Non")}},
        {"nom": "avertissement_annuler", "presents": SANS_COMPTA, "interrupteurs": action_oui,
         "reponses": {**oui, OCCUPE: ("a", "Annuler")}},
        {"nom": "confirmation_echap", "presents": SANS_COMPTA, "interrupteurs": action_oui,
         "reponses": {**oui, CONFIRMATION: ("\x1b", "Annuler")}},
        # The switches from the command line: not asked; Bureau written without a question.
        {"nom": "options", "arguments": ["--remplacer", "--sans-confirmation"], "presents": tout,
         "sans_confirmation": True, "reponses": {OCCUPE: ("o", "Oui"), ABSENT: ("o", "Oui")}},
        # Action left unticked (Enter): files read and counted, nothing changed.
        {"nom": "action_par_defaut", "presents": tout, "interrupteurs": [(ACTION, "\r", "Non"),
                                                                         (CONFIRMER, "n", "Non")],
         "reponses": {OCCUPE: ("o", "Oui"), ABSENT: ("o", "Oui")}, "lus_sans_changement": True},
        {"nom": "ctrl_c", "presents": tout, "interrupteurs": action_oui, "reponses": oui, "signal": signal.SIGINT},
        {"nom": "sigterm", "presents": tout, "interrupteurs": action_oui, "reponses": oui,
         "signal": signal.SIGTERM},
        {"nom": "sighup", "presents": tout, "interrupteurs": action_oui, "reponses": oui, "signal": signal.SIGHUP},
    ]


# --- by an account that may not guard the files ----------------------------------------

MANQUE_NOBODY = ("Aucun fichier Modeles.ini ne sera réécrit : ce compte ne voit pas les fichiers ouverts par les "
                 "autres programmes (il faut root, ou CAP_SYS_PTRACE et CAP_DAC_READ_SEARCH)")
SANS_VUE = ("Le compte ne voit pas quels autres programmes ont ce fichier ouvert (il faut root, ou CAP_SYS_PTRACE "
            "et CAP_DAC_READ_SEARCH, et un /proc qui montre tous les processus)")


def compte_sans_droits(programme, partage):
    """Run by nobody, over files root owns that anyone may write, one of them held across the
    run by a real descriptor and by a name only looked up (O_PATH): nothing is rewritten,
    the file is reported with what is missing, and what the account lacks is said once at
    the start, on standard error and in the JSON start. Root then rewrites it, the looked-up
    name still held."""
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    if subprocess.run(nobody + [programme, "--version"], capture_output=True).returncode != 0:
        print(f"by nobody: skipped, nobody cannot run {programme}")
        return
    tout = list(SOUS_PARCS)
    preparer(partage, tout)
    bureau = os.path.join(partage, "Bureau", "Modeles.ini")
    for nom in tout:
        os.chmod(os.path.join(partage, nom), 0o777)
    os.chmod(bureau, 0o666)
    with tempfile.TemporaryDirectory(prefix="e2e-nobody.") as etat:
        os.chown(etat, 65534, 65534)
        ouvert = os.open(bureau, os.O_RDONLY)
        nomme = os.open(bureau, os.O_PATH)
        try:
            r = subprocess.run(nobody + [programme, "--json", "--remplacer", "--sans-confirmation", "--oui"],
                               env=environnement({"XDG_STATE_HOME": etat, "HOME": etat}), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=DELAI)
        finally:
            os.close(ouvert)
        sortie, erreurs = r.stdout.decode(), r.stderr.decode()
        verifier(r.returncode == 1, f"by nobody: status {r.returncode}: {erreurs!r}")
        verifier(erreurs.count(MANQUE_NOBODY) == 1 and f"modeles-ini : {MANQUE_NOBODY}.\n" in erreurs,
                 f"by nobody: standard error {erreurs!r}")
        objets = lignes_json(sortie, "by nobody")
        verifier(objets[0].get("manque") == MANQUE_NOBODY, f"by nobody: {objets[0]}")
        textes = [o["texte"] for o in objets if o["type"] == "message"]
        erreur = f"Erreur en écrivant le fichier Modeles.ini du sous-parc Bureau\n{SANS_VUE}\nContinuer ?"
        verifier(textes.count(erreur) == 1 and sum(MANQUE_NOBODY in t for t in textes) == 0,
                 f"by nobody: messages {textes}")
        verifier_disque(partage, tout, False, "by nobody")

        # Root, once nobody holds the name: rewritten as before, nothing said at the start. (A
        # look-up still held would keep the old file under the hidden name: test_compte.)
        os.close(nomme)
        statut, sortie, erreurs = sans_terminal(programme, ["--json", "--remplacer", "--sans-confirmation", "--oui"])
        verifier(statut == 0 and "Aucun fichier" not in erreurs, f"by root: status {statut}: {erreurs!r}")
        verifier(lignes_json(sortie, "by root")[0].get("manque") is None, f"by root: {sortie!r}")
        verifier_disque(partage, tout, True, "by root")
    print("by nobody: nothing rewritten, the file reported, the lack said once; by root: rewritten")


def dans_espace(programme, partage):
    subprocess.run(["smbclient", "//127.0.0.1/TALVINOR", "-N", "-c", f"setmode {CACHE} +h"], check=True,
                   stdout=subprocess.DEVNULL)
    for cas in cas_terminal():
        en_terminal(programme, partage, cas)
    sans_personne(programme, partage)
    compte_sans_droits(programme, partage)
    return 0


def principal(programme, source):
    if os.geteuid() != 0:
        print("SKIP: needs root (a private network namespace and smbd)", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="e2e-terminal.") as temporaire:
        os.chmod(temporaire, 0o755)  # for the runs by nobody
        partage = os.path.join(temporaire, "partage")
        os.makedirs(partage)
        preparer(partage, list(SOUS_PARCS))
        with open(os.path.join(partage, "Lisezmoi.txt"), "wb") as f:
            f.write(b"LocAppData\n")
        commande = [os.path.join(source, "scripts/smbd-prive"), "run", partage, "--",
                    sys.executable, os.path.abspath(__file__), "--dans-espace", programme, os.path.realpath(partage)]
        run = subprocess.Popen(commande, start_new_session=True)
        try:
            statut = run.wait(DELAI_TOTAL)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGTERM)
            run.wait()
            echouer(f"the whole test took more than {DELAI_TOTAL} s")
        verifier(statut == 0, f"the runs inside the namespace ended with status {statut}")
    print("PASS")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--dans-espace":
        sys.exit(dans_espace(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(principal(sys.argv[1], sys.argv[2]))
