#!/usr/bin/python3
"""The fault campaign: kills and system-call failures injected into real runs of the tool.

Run through scripts/campagne, as root (strace attaches to the runs; the fixtures give
files to other owners and set security.* attributes).

- sweep ("balayage"): one rewrite of one Modeles.ini is recorded with strace, then run
  again once per system call of that recording, killed (SIGKILL) just before that call.
  After each kill the file must hold the whole old or the whole new content with exact
  metadata; after the next, uninterrupted run it must hold the new content, exact
  metadata, and nothing must be left in the folders.
- injection: a whole run over a small share is recorded, then run again once per
  (system call, occurrence) and error code, that one call failing with that code. A
  failure must be reported as one, the original must then be intact, the counters
  must be right, and the next, uninterrupted run must finish the job and leave nothing.

- mounts ("montages"): whole runs where the share, its sous-parcs and the state folder
  of the saved originals lie on one file system but not on one mount or tree (a btrfs
  subvolume, an XFS project-quota tree, a sous-parc bind-mounted from elsewhere), on
  loop-mounted images in a private mount namespace. Every file must be rewritten and
  its original saved.

Every violation is printed with the command that replays it alone.
"""

# What --help shows, in the operator's language.
DESCRIPTION = """La campagne de fautes : des arrêts (kill) et des échecs d'appels système injectés dans de
vraies exécutions de l'outil. Lancée par scripts/campagne, en root."""

import argparse
import ctypes
import hashlib
import os
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

RACINE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOBODY = 65534
AUTRE_UID, AUTRE_GID = 1234, 1235  # an owner that is neither root nor the user running the tool

# --- the reference model of the rewrite ------------------------------------------------


_modele = {}


def reecrire(octets):
    """What a run must make of a file: (new bytes, number of lines replaced)."""
    if octets not in _modele:
        _modele.clear()
        _modele[octets] = _reecrire(octets)
    return _modele[octets]


def _reecrire(octets):
    if not octets:
        return b"", 0
    lignes = re.split(rb"\r\n|\r|\n", octets)
    if octets.endswith((b"\r", b"\n")):
        lignes.pop()  # a final line end adds no empty line
    nouvelles = [b"SynLocAppData" if l.lower() == b"locappdata" else l for l in lignes]
    changes = sum(1 for a, b in zip(lignes, nouvelles) if a != b)
    return b"".join(l + b"\r\n" for l in nouvelles), changes


# --- metadata --------------------------------------------------------------------------

ATTR_DOS = "user.DOSATTRIB"
ARCHIVE = 0x20


def valeur_dos(attributs, creation=0x01D2030405060708):
    """user.DOSATTRIB as Samba 4 writes it: version 5, attributes and creation time valid."""
    return b"\0\0\x05\0\x05\0\0\0\x11\0\0\0" + struct.pack("<IQ", attributs, creation)


def decoder_dos_v5(valeur):
    """(attributes, creation time) of a version-5 record, or None."""
    try:
        i = valeur.index(b"\0") + 1
    except ValueError:
        return None
    i += i % 2
    if len(valeur) < i + 4:
        return None
    version, niveau = struct.unpack_from("<HH", valeur, i)
    if version != 5 or niveau != 5:
        return None
    i = (i + 4 + 3) // 4 * 4
    if len(valeur) < i + 16:
        return None
    _, attributs, creation = struct.unpack_from("<IIQ", valeur, i)
    return attributs, creation


def metadonnees(chemin):
    st = os.lstat(chemin)
    attributs = {}
    for nom in os.listxattr(chemin, follow_symlinks=False):
        attributs[nom] = os.getxattr(chemin, nom, follow_symlinks=False)
    return {"uid": st.st_uid, "gid": st.st_gid, "mode": st.st_mode, "liens": st.st_nlink,
            "inode": st.st_ino, "xattr": attributs}


def ecarts_metadonnees(avant, apres, reecrit):
    """What differs, in words; an empty list when the metadata is exact. A rewritten file
    may differ in its DOS archive bit only (set on every change, in a record of its own for
    a file that had none), and keeps its creation time."""
    ecarts = []
    for cle, nom in (("uid", "propriétaire"), ("gid", "groupe"), ("liens", "nombre de liens")):
        if avant[cle] != apres[cle]:
            ecarts.append(f"{nom} {avant[cle]} devenu {apres[cle]}")
    if avant["mode"] != apres["mode"]:
        ecarts.append(f"mode {avant['mode']:o} devenu {apres['mode']:o}")
    for nom in sorted(set(avant["xattr"]) | set(apres["xattr"])):
        a, b = avant["xattr"].get(nom), apres["xattr"].get(nom)
        if a == b:
            continue
        if a is None and nom == ATTR_DOS and reecrit and decoder_dos_v5(b) and decoder_dos_v5(b)[0] == ARCHIVE:
            continue  # a file rewritten gets the archive attribute, as Samba gives it
        if a is None:
            ecarts.append(f"attribut {nom} ajouté ({b.hex()})")
        elif b is None:
            ecarts.append(f"attribut {nom} perdu")
        elif nom == ATTR_DOS and reecrit and decoder_dos_v5(a) and decoder_dos_v5(b) \
                and (decoder_dos_v5(a)[0] | ARCHIVE) == decoder_dos_v5(b)[0] \
                and decoder_dos_v5(a)[1] == decoder_dos_v5(b)[1]:
            continue
        else:
            ecarts.append(f"attribut {nom} {a.hex()} devenu {b.hex()}")
    return ecarts


def contenu_dossiers(partage):
    """Every name under the share, as paths relative to it."""
    noms = set()
    for dossier, sous, fichiers in os.walk(partage):
        for n in sous + fichiers:
            noms.add(os.path.relpath(os.path.join(dossier, n), partage))
    return noms


# --- the driver and strace -------------------------------------------------------------


class Execution:
    def __init__(self):
        self.messages = []  # (genre, text)
        self.compteurs = None  # (files, written, changes)
        self.statut = None  # "exit 0", "signal 9", ...
        self.trace = ""  # strace's output
        self.delai_depasse = False

    def erreurs(self):
        return [t for g, t in self.messages if g == "erreur"]

    def resume(self):
        lignes = [f"    {g}: " + t.replace("\n", " | ") for g, t in self.messages]
        lignes.append(f"    compteurs: {self.compteurs}, statut: {self.statut}")
        return "\n".join(lignes)


DELAI_RUN = 20  # seconds; a run takes well under one
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"  # Debian's faketime


def attendre_arret(pid):
    """Until the child has stopped itself, ready to be traced from its first call."""
    limite = time.monotonic() + 10
    while time.monotonic() < limite:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rpartition(")")[2].split()[0] == "T":
                return
        time.sleep(0.001)
    raise RuntimeError(f"l'enfant {pid} de run_campagne ne s'est pas arrêté")


class Serveur:
    """run_campagne --serveur: Qt started once, each run in a fresh child that waits for
    strace to attach, so that its system calls are counted from the start of the run."""

    def __init__(self, binaire, journal, utilisateur=None, etat=None, horloge=None):
        """`horloge`: the clock its runs read (libfaketime's FAKETIME: "@2001-02-03 04:05:06",
        "+91d"), for them alone; None: the machine's."""
        commande = [binaire, "--serveur"]
        if utilisateur is not None:
            # Only the rights a rewrite needs to keep others off a file, none of root's others.
            droits = "+lease,+sys_ptrace,+dac_read_search"
            commande = ["setpriv", f"--reuid={utilisateur}", f"--regid={utilisateur}", "--clear-groups",
                        f"--inh-caps={droits}", f"--ambient-caps={droits}", "--"] + commande
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if horloge is not None:
            env.update(LD_PRELOAD=FAKETIME, FAKETIME=horloge, DONT_FAKE_MONOTONIC="1")
        env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="modeles-campagne-xdg.")
        os.chown(env["XDG_RUNTIME_DIR"], utilisateur or 0, utilisateur or 0)
        self.xdg = env["XDG_RUNTIME_DIR"]
        # The originals each run saves go to a folder of the case's user, not to the
        # caller's home, which that user may not write.
        # A case may choose where they go (`etat`), to put them on a mount of its own.
        env["XDG_STATE_HOME"] = etat or os.path.join(self.xdg, "etat")
        self.etat = env["XDG_STATE_HOME"]
        if etat is None:
            os.mkdir(env["XDG_STATE_HOME"], 0o700)
        os.chown(env["XDG_STATE_HOME"], utilisateur or 0, utilisateur or 0)
        self.journal = open(journal, "ab")
        # Unbuffered: select() then tells the truth about what is left to read.
        self.p = subprocess.Popen(commande, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.journal,
                                  env=env, cwd="/", bufsize=0)

    def vider_etat(self):
        """Forgets the runs saved so far: a run's start tidies what it finds there, so each
        case starts from the same empty store, whatever the cases before it left."""
        etat = os.path.join(self.xdg, "etat")
        for nom in os.listdir(etat):
            chemin = os.path.join(etat, nom)
            if os.path.isdir(chemin) and not os.path.islink(chemin):
                shutil.rmtree(chemin, ignore_errors=True)
            else:
                os.unlink(chemin)

    def fermer(self):
        try:
            self.p.stdin.write(b"\n")
            self.p.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()  # our own child, by its handle
            self.p.wait()
        self.journal.close()
        shutil.rmtree(self.xdg, ignore_errors=True)

    def _envoyer(self, ligne):
        self.p.stdin.write(ligne.encode() + b"\n")
        self.p.stdin.flush()

    def vider_etat(self):
        """Forgets the runs saved so far, so that what a run saves can be told apart."""
        shutil.rmtree(os.path.join(self.etat, "modeles-ini"), ignore_errors=True)

    def executer(self, partage, action=True, strace=None, sortie_trace=None, flux=False, confirmation=False):
        """One run; `strace`: strace's filter and injection options, or None for a plain run;
        `flux`: every file read as a flow, as files too large to be held are; `confirmation`:
        each write confirmed first (answered Oui)."""
        e = Execution()
        mode = (3 if confirmation else 2 if flux else 1) if action else 0
        self._envoyer(f"RUN {mode} {partage}")
        ligne = self.p.stdout.readline().decode()
        if not ligne.startswith("PID "):
            raise RuntimeError(f"run_campagne a répondu {ligne!r}")
        pid = int(ligne.split()[1])
        attendre_arret(pid)
        traceur = None
        if strace is not None:
            traceur = subprocess.Popen(["strace", "-p", str(pid), "-o", sortie_trace] + strace,
                                       stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
            # strace says so once the child is seized and asked to stop: from then on every
            # system call of the child is seen.
            premiere = traceur.stderr.readline().decode()
            if "attached" not in premiere:
                traceur.kill()
                raise RuntimeError(f"strace ne s'est pas attaché : {premiere!r}")
        os.kill(pid, signal.SIGCONT)
        limite = time.monotonic() + DELAI_RUN
        while True:
            if not e.delai_depasse and not select.select([self.p.stdout], [], [], max(0, limite - time.monotonic()))[0]:
                # A run that never ends (a call retried for ever, a wait on a lease): our
                # own child, ended by its PID.
                e.delai_depasse = True
                os.kill(pid, signal.SIGKILL)
                continue
            ligne = self.p.stdout.readline().decode("utf-8", "replace")
            if not ligne:
                raise RuntimeError("run_campagne s'est terminé")
            ligne = ligne.rstrip("\n")
            if ligne.startswith("MESSAGE "):
                genre, _, texte = ligne[8:].partition(" ")
                e.messages.append((genre, texte.replace("\\n", "\n")))
            elif ligne.startswith("COMPTEURS "):
                valeurs = dict(c.split("=") for c in ligne.split()[1:])
                e.compteurs = (int(valeurs["fichiers"]), int(valeurs["modifies"]), int(valeurs["changements"]))
            elif ligne.startswith("STATUT "):
                e.statut = f"pas de fin après {DELAI_RUN} s" if e.delai_depasse else ligne[7:]
                break
        if traceur is not None:
            traceur.stderr.read()
            traceur.wait()
            with open(sortie_trace, errors="replace") as f:
                e.trace = f.read()
        return e


APPEL = re.compile(r"^([a-z_0-9]+)\((.*)$")


def appels(trace):
    """The system calls of a recording, in order: (name, occurrence of that name, line)."""
    vus = {}
    liste = []
    for ligne in trace.splitlines():
        m = APPEL.match(ligne)
        if not m:
            continue
        nom = m.group(1)
        vus[nom] = vus.get(nom, 0) + 1
        liste.append((nom, vus[nom], ligne))
    return liste


def est_harnais(ligne):
    """The child's own stop, seen again when strace attaches."""
    return re.match(r"^(kill|tgkill|rt_sigprocmask|getpid|gettid)\(", ligne) is not None


MODIFIE = re.compile(r"^(openat2?\(.*(O_WRONLY|O_RDWR|O_CREAT|O_TMPFILE)|pwrite|pwritev|writev?\((?![12],)"
                     r"|fallocate|ftruncate|rename|link|unlink|fsetxattr|fremovexattr|fchown|fchmod|mkdir)")
FIN_ECRITURE = re.compile(r'"Bloque\.tmp"|^getdents64\(|^writev?\(1, .*"MESSAGE information')


def en_ecriture(liste):
    """Which calls of a recording belong to a write path: from the few calls that lead to
    the first call that may change the disk (opening for writing included) until the next
    sous-parc (its Bloque.tmp test), the next part of the listing, or the summary."""
    avant = 3  # the name's resolution and checks that come before the opening
    dedans, marques = False, []
    for i, (nom, _, ligne) in enumerate(liste):
        if MODIFIE.match(ligne):
            if not dedans:
                for j in range(max(0, i - avant), i):
                    marques[j] = True
            dedans = True
        elif FIN_ECRITURE.search(ligne):
            dedans = False
        marques.append(dedans)
    return marques


def masquer(ligne):
    """A call's text without what changes from run to run (addresses, random names)."""
    ligne = re.sub(r"/cas\d+/", "/cas/", ligne)
    return re.sub(r"\d{4,}", "N", re.sub(r"0x[0-9a-f]{6,}", "ADR", ligne))


def meme_appel(tue, enregistre):
    """Whether the call killed on entry (strace shows its input arguments only) is the
    recorded one."""
    entree = re.sub(r"\)\s*=\s*\?$", "", tue.split(" <unfinished")[0]).rstrip(", ")
    return masquer(enregistre).startswith(masquer(entree))


def appel_tue(trace, nom, occurrence):
    """The line of the `occurrence`-th call `nom` of an injected run, or None."""
    for n, i, ligne in appels(trace):
        if n == nom and i == occurrence:
            return ligne
    return None


# --- fixtures --------------------------------------------------------------------------


def contenu_petit():
    return (b"[Modeles]\r\nNom=Essai\nLocAppData\rlocAPPDATA\r\nCle=\xe9t\xe9\x00fin\r\n"
            b"LocAppDataX\n LocAppData\r\nLOCAPPDATA")


_gros = []


def contenu_gros(taille=3 << 20):
    """Several of the tool's write pieces (1 MiB), LF line ends, a line to replace now and then."""
    if not _gros:
        _gros.append(_contenu_gros(taille))
    return _gros[0]


def _contenu_gros(taille):
    morceaux = []
    total, i = 0, 0
    while total < taille:
        ligne = b"LocAppData\n" if i % 997 == 0 else b"Cle%07d=valeur de la ligne %07d\n" % (i, i)
        morceaux.append(ligne)
        total += len(ligne)
        i += 1
    return b"".join(morceaux)


def acl(*entrees):
    """A POSIX ACL as the kernel stores it in system.posix_acl_*: (tag, permissions, id)."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in entrees)


TOUS = 0xFFFFFFFF
PROPRIETAIRE, UTILISATEUR, GROUPE, MASQUE, AUTRES = 0x01, 0x02, 0x04, 0x10, 0x20


def acl_utilisateur(uid, droits_utilisateur, proprietaire, groupe, autres):
    """The ACL of `setfacl -m u:UID:...` on a file without one."""
    return acl((PROPRIETAIRE, proprietaire, TOUS), (UTILISATEUR, droits_utilisateur, uid), (GROUPE, groupe, TOUS),
               (MASQUE, droits_utilisateur | groupe, TOUS), (AUTRES, autres, TOUS))


def poser_metadonnees(chemin, uid, gid, mode, acl_pour=None):
    """What Samba keeps on a file: DOS attributes, a stream, the Windows ACL; and, when
    given, a POSIX ACL entry for one more user."""
    os.chown(chemin, uid, gid)
    os.chmod(chemin, mode)
    os.setxattr(chemin, ATTR_DOS, valeur_dos(ARCHIVE))
    os.setxattr(chemin, "user.DosStream.Zone.Identifier:$DATA", b"[ZoneTransfer]\r\nZoneId=3\r\n\0")
    os.setxattr(chemin, "security.NTACL", bytes(range(1, 40)))
    if acl_pour is not None:
        os.setxattr(chemin, "system.posix_acl_access",
                    acl_utilisateur(acl_pour, 6, (mode >> 6) & 7, (mode >> 3) & 7, mode & 7))


class Cas:
    """A fixture: a share of sous-parcs under a fresh folder, and what a run must make of it."""

    def __init__(self, base, partage_pret=False):
        self.base = base
        self.partage = os.path.join(base, "partage")
        if not partage_pret:  # otherwise made by the case (a btrfs subvolume, say)
            os.mkdir(self.partage)
        os.chmod(base, 0o755)
        self.fichiers = {}  # sous-parc -> original bytes of its Modeles.ini
        self.bloques = set()  # sous-parcs in use (Bloque.tmp)
        self.liens = {}  # sous-parc -> the other name of its Modeles.ini
        self.utilisateur = None  # run as this uid instead of root
        self.flux = False  # every file read as a flow

    def sous_parc(self, nom, contenu=None, bloque=False):
        dossier = os.path.join(self.partage, nom)
        os.mkdir(dossier)
        if contenu is not None:
            with open(os.path.join(dossier, "Modeles.ini"), "wb") as f:
                f.write(contenu)
            self.fichiers[nom] = contenu
        if bloque:
            open(os.path.join(dossier, "Bloque.tmp"), "wb").close()
            self.bloques.add(nom)
        return dossier

    def modeles(self, nom):
        return os.path.join(self.partage, nom, "Modeles.ini")

    def figer(self):
        """Takes the state the checks compare with: once the fixture is complete."""
        self.noms = contenu_dossiers(self.partage)
        self.meta = {n: metadonnees(self.modeles(n)) for n in self.fichiers}
        self.attendu = {n: reecrire(c) for n, c in self.fichiers.items()}


def cas_balayage(variante, base):
    """One sous-parc; `variante` = path-size, path among renommage, lien, protege; or lot:
    three sous-parcs rewritten together, with what the renommage one has; size petit, gros,
    or flux: the large one read as a flow, as files too large to be held are."""
    chemin, taille = variante.split("-")
    cas = Cas(base)
    contenu = contenu_petit() if taille == "petit" else contenu_gros()
    cas.flux = taille == "flux"
    dossier = cas.sous_parc("parc", contenu)
    fichier = cas.modeles("parc")
    if chemin == "lot":
        for nom in ("parc", "parc2", "parc3"):
            d = dossier if nom == "parc" else cas.sous_parc(nom, contenu)
            os.setxattr(d, "system.posix_acl_default", acl_utilisateur(NOBODY, 7, 7, 5, 5))
            poser_metadonnees(cas.modeles(nom), AUTRE_UID, AUTRE_GID, 0o640)
    elif chemin == "renommage":
        # A default ACL on the folder and none on the file: a new file made there would
        # inherit one that the original does not have.
        os.setxattr(dossier, "system.posix_acl_default", acl_utilisateur(NOBODY, 7, 7, 5, 5))
        poser_metadonnees(fichier, AUTRE_UID, AUTRE_GID, 0o640)
    elif chemin == "lien":
        poser_metadonnees(fichier, AUTRE_UID, AUTRE_GID, 0o640, NOBODY)
        os.link(fichier, os.path.join(dossier, "Copie de Modeles.ini"))
        cas.liens["parc"] = os.path.join(dossier, "Copie de Modeles.ini")
    elif chemin == "protege":
        # Run as nobody: it may write the file (ACL) but not its folder.
        poser_metadonnees(fichier, 0, 0, 0o640, NOBODY)
        os.chmod(dossier, 0o755)
        cas.utilisateur = NOBODY
    else:
        raise ValueError(variante)
    cas.figer()
    return cas


def cas_injection(base, partage_pret=False):
    """A small share with one sous-parc of each kind."""
    cas = Cas(base, partage_pret)
    cas.sous_parc("alpha", contenu_petit())
    poser_metadonnees(cas.modeles("alpha"), AUTRE_UID, AUTRE_GID, 0o640, NOBODY)
    cas.sous_parc("beta", b"[Modeles]\r\nRien=0\r\n")
    cas.sous_parc("gamma", b"LocAppData\r\n", bloque=True)
    d = cas.sous_parc("delta", b"a\nLocAppData\nb\n")
    os.link(cas.modeles("delta"), os.path.join(d, "Autre nom.ini"))
    cas.liens["delta"] = os.path.join(d, "Autre nom.ini")
    cas.sous_parc("epsilon")
    cas.sous_parc("zeta", b"LocAppData")
    cas.figer()
    return cas


# --- mounts: one file system, not one mount or tree --------------------------------------

CLONE_NEWNS = 0x00020000


def espace_de_montage_prive():
    """This process (and every run it starts from now on) in a mount namespace of its own:
    nothing mounted here is seen outside, and all of it goes when the campaign ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def commande(*arguments):
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def disque(base, systeme, taille, options=""):
    """A fresh file system of `systeme` on a sparse image, loop-mounted at base/disque."""
    image, point = os.path.join(base, "disque.img"), os.path.join(base, "disque")
    with open(image, "wb") as f:
        f.truncate(taille)
    commande(f"mkfs.{systeme}", "-q", "-f" if systeme != "ext4" else "-F", image)
    os.mkdir(point)
    commande("mount", "-o", "loop" + (f",{options}" if options else ""), image, point)
    return point


def cas_montage(variante, base, notes):
    """The injection's small share, and where the run saves its originals:
    - btrfs-sous-volume: the share a btrfs subvolume, the state folder another one;
    - xfs-projet: the share an XFS project-quota tree, the state folder outside it;
    - liaison-sous-parc: two sous-parcs bind-mounted from a folder elsewhere on the same
      disk (ext4), the state folder beside the share.
    Returns the case, the state folder and the mount points to take down, innermost first."""
    if variante == "btrfs-sous-volume":
        point = disque(base, "btrfs", 256 << 20)
        commande("btrfs", "subvolume", "create", os.path.join(point, "partage"))
        commande("btrfs", "subvolume", "create", os.path.join(point, "etat"))
        cas = cas_injection(point, partage_pret=True)
        montages = [point]
    elif variante == "xfs-projet":
        try:
            point = disque(base, "xfs", 320 << 20, "prjquota")
        except subprocess.CalledProcessError:
            # A kernel without XFS quotas: what makes a project tree (its project id, and
            # the flag that passes it on, which renames out of the tree meet) is set all
            # the same; only the counting of its blocks is missing.
            notes.append(f"[montage {variante}] ce noyau n'a pas les quotas XFS : arbre de projet sans comptage")
            os.rmdir(os.path.join(base, "disque"))
            point = disque(base, "xfs", 320 << 20)
        os.mkdir(os.path.join(point, "partage"))
        commande("xfs_quota", "-x", "-c", f"project -s -p {os.path.join(point, 'partage')} 42", point)
        os.mkdir(os.path.join(point, "etat"))
        cas = cas_injection(point, partage_pret=True)
        montages = [point]
    elif variante == "liaison-sous-parc":
        point = disque(base, "ext4", 16 << 20)
        os.mkdir(os.path.join(point, "etat"))
        cas = cas_injection(point)
        ailleurs = os.path.join(point, "ailleurs")
        os.mkdir(ailleurs)
        montages = []
        for nom in ("alpha", "delta"):
            dossier = os.path.join(cas.partage, nom)
            os.rename(dossier, os.path.join(ailleurs, nom))
            os.mkdir(dossier)
            commande("mount", "--bind", os.path.join(ailleurs, nom), dossier)
            montages.append(dossier)
        cas.figer()
        montages.append(point)
    else:
        raise ValueError(variante)
    etat = os.path.join(point, "etat")
    os.chmod(etat, 0o700)
    return cas, etat, montages


def demonter(montages):
    for point in montages:
        subprocess.run(["umount", point], check=False, stderr=subprocess.DEVNULL)


# --- the checks ------------------------------------------------------------------------


def lire(chemin):
    with open(chemin, "rb") as f:
        return f.read()


def decrire_contenu(octets, ancien, nouveau):
    if octets == nouveau:
        return "nouveau"  # also a file with nothing to change, left as it was
    if octets == ancien:
        return "ancien"
    if len(octets) > len(ancien) and octets.startswith(ancien) and octets[len(ancien):] == nouveau[len(ancien):]:
        return f"l'ancien suivi de la fin du nouveau ({len(octets) - len(ancien)} octets de plus)"
    if len(octets) > len(ancien) and octets.startswith(nouveau[:16]) and octets[:len(ancien)] != ancien:
        return f"mélange ({len(octets)} octets: le début du nouveau suivi d'autre chose)"
    return f"ni l'ancien ni le nouveau ({len(octets)} octets, ancien {len(ancien)}, nouveau {len(nouveau)})"


def restes(cas):
    return sorted(contenu_dossiers(cas.partage) - cas.noms)


def verifier_fichier(cas, nom):
    """Content class and metadata differences of one sous-parc's file."""
    ancien = cas.fichiers[nom]
    nouveau = cas.attendu[nom][0]
    try:
        octets = lire(cas.modeles(nom))
    except OSError as e:
        return "illisible", [f"Modeles.ini illisible: {e}"]
    classe = decrire_contenu(octets, ancien, nouveau)
    ecarts = ecarts_metadonnees(cas.meta[nom], metadonnees(cas.modeles(nom)), classe == "nouveau")
    if nom in cas.liens:
        if os.stat(cas.liens[nom]).st_ino != os.stat(cas.modeles(nom)).st_ino:
            ecarts.append("l'autre nom du fichier n'est plus le même fichier")
    return classe, ecarts


def sha256(octets):
    return hashlib.sha256(octets).hexdigest()


def executions_sauvees(etat):
    """The saved runs under the state folder `etat`: per run folder, its entries (path,
    copy name, old and new SHA-256) and the copies confirmed by a "fait" line."""
    racine = os.path.join(etat, "modeles-ini")
    executions = []
    if not os.path.isdir(racine):
        return executions
    for nom in sorted(os.listdir(racine)):
        dossier = os.path.join(racine, nom)
        entrees, faits, probleme = [], set(), None
        try:
            lignes = lire(os.path.join(dossier, "manifeste")).split(b"\n")
        except OSError as e:
            executions.append({"dossier": dossier, "entrees": [], "faits": set(), "probleme": f"manifeste: {e}"})
            continue
        if lignes[0] != b"modeles-ini\tsauvegarde\t3":
            probleme = f"en-tête {lignes[0]!r}"
        for ligne in lignes[1:]:
            champs = ligne.split(b"\t")
            if ligne == b"" or champs[0] in (b"partage", b"ordre"):
                continue
            if champs[0] == b"fait" and len(champs) == 2:
                faits.add(champs[1].decode())
            elif len(champs) == 6:
                chemin = re.sub(rb"%([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), champs[1])
                entrees.append({"chemin": os.fsdecode(chemin), "ancienne": champs[3].decode(),
                                "nouvelle": champs[4].decode(), "copie": champs[5].decode()})
            else:
                probleme = f"ligne {ligne!r}"
        executions.append({"dossier": dossier, "entrees": entrees, "faits": faits, "probleme": probleme})
    return executions


def rangs_executions(etat):
    """The saved runs under `etat` as (rank, name), in the order of their ranks (the line
    "ordre" of their manifests; None for a manifest without one)."""
    racine = os.path.join(etat, "modeles-ini")
    rangs = []
    for nom in sorted(os.listdir(racine)) if os.path.isdir(racine) else []:
        rang = None
        try:
            for ligne in lire(os.path.join(racine, nom, "manifeste")).split(b"\n")[1:3]:
                if ligne.startswith(b"ordre\t"):
                    rang = int(ligne[6:])
        except (OSError, ValueError):
            pass
        rangs.append((rang, nom))
    return sorted(rangs, key=lambda r: (r[0] is None, r[0] or 0))


def ecarts_sauvegardes(cas, etat, exact):
    """What is wrong with the saved originals of `cas` (an empty list when nothing): each
    file that holds its new bytes has an entry whose copy holds its old bytes, and no copy
    holds new bytes. `exact` (a run that ended): the entries confirmed by a "fait" line are
    exactly the files that hold their new bytes, and every entry is confirmed."""
    ecarts = []
    entrees = {}
    confirmes = set()
    for x in executions_sauvees(etat):
        # A kill between a run folder's creation and its manifest's first line leaves a
        # folder that holds nothing, for the next run's tidying: only a run that ended must
        # not leave one.
        if x["probleme"] and (exact or x["entrees"]):
            ecarts.append(f"{os.path.basename(x['dossier'])}: {x['probleme']}")
        if exact and not x["entrees"]:
            ecarts.append(f"{os.path.basename(x['dossier'])}: dossier d'exécution sans entrée")
        for entree in x["entrees"]:
            copie = os.path.join(x["dossier"], entree["copie"])
            try:
                octets = lire(copie)
            except OSError:
                octets = None
            entrees.setdefault(entree["chemin"], []).append((entree, octets))
            if entree["copie"] in x["faits"]:
                confirmes.add(entree["chemin"])
            elif exact:
                ecarts.append(f"entrée {entree['copie']} ({entree['chemin']}) sans ligne fait")
    nouveaux = set()
    for nom in cas.fichiers:
        ancien, (nouveau, changes) = cas.fichiers[nom], cas.attendu[nom]
        chemin = cas.modeles(nom)
        try:
            octets = lire(chemin)
        except OSError:
            continue
        for entree, copie in entrees.get(chemin, []):
            if copie is not None and changes and copie == nouveau:
                ecarts.append(f"{nom}: la copie {entree['copie']} tient les nouveaux octets")
        if not changes or octets != nouveau:
            continue
        nouveaux.add(chemin)
        if not any(copie == ancien for _, copie in entrees.get(chemin, [])):
            ecarts.append(f"{nom}: nouveaux octets, mais aucune copie ne tient les anciens")
    if exact and confirmes != nouveaux:
        ecarts.append("confirmées (fait): " + ", ".join(sorted(os.path.basename(os.path.dirname(c)) for c in confirmes))
                      + "; nouveaux octets: " + ", ".join(sorted(os.path.basename(os.path.dirname(c)) for c in nouveaux)))
    return ecarts


# --- the campaign ----------------------------------------------------------------------

ENSEMBLE_FICHIERS = {
    "openat", "openat2", "open", "creat", "read", "pread64", "readv", "preadv", "preadv2", "write", "pwrite64",
    "writev", "pwritev", "pwritev2", "fstat", "newfstatat", "statx", "lstat", "stat", "fcntl", "flock", "fsync",
    "fdatasync", "sync_file_range", "ftruncate", "truncate", "fallocate", "rename", "renameat", "renameat2", "link",
    "linkat", "unlink", "unlinkat", "fchown", "fchownat", "fchmod", "fchmodat", "fsetxattr", "fgetxattr",
    "flistxattr", "fremovexattr", "setxattr", "getxattr", "listxattr", "lsetxattr", "lgetxattr", "llistxattr",
    "removexattr", "lremovexattr", "readlinkat", "readlink", "getdents64", "close", "lseek", "copy_file_range",
    "sendfile", "mkdirat", "faccessat", "faccessat2", "access", "utimensat", "fadvise64", "ioctl", "name_to_handle_at",
    "syncfs", "close_range", "fstatfs",
}

# The codes each call can really return (its manual page): the bounded mode keeps to these.
CODES_PLAUSIBLES = {
    "ENOSPC": {"write", "pwrite64", "writev", "pwritev", "pwritev2", "fsync", "fdatasync", "syncfs", "fallocate",
               "ftruncate", "fsetxattr", "setxattr", "lsetxattr", "openat", "openat2", "linkat", "renameat",
               "renameat2", "mkdirat", "fchmod", "fchown", "copy_file_range", "close"},
    "EIO": None,  # any call that touches the disk
    "EINTR": {"read", "pread64", "write", "pwrite64", "fsync", "fdatasync", "fcntl", "openat", "openat2",
              "fallocate", "ftruncate", "close", "flock", "copy_file_range"},
    "EPERM": {"openat", "openat2", "fcntl", "fchown", "fchmod", "fsetxattr", "fremovexattr", "linkat", "unlinkat",
              "renameat", "renameat2", "fallocate", "ftruncate", "write", "pwrite64", "utimensat", "ioctl"},
    "EXDEV": {"renameat", "renameat2", "linkat", "copy_file_range", "openat", "openat2"},
}


# A full disk stays full for every later write of data; a broken disk fails every later
# call; an interruption, a refusal or a cross-device answer comes once.
ECRITURES_DONNEES = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "fallocate", "fsync", "fdatasync",
                     "syncfs", "ftruncate", "fsetxattr", "copy_file_range"}


def plausible(code, forme, nom):
    """Whether the bounded mode injects `code` into `nom`, once ("") or from there on ("+")."""
    if CODES_PLAUSIBLES[code] is not None and nom not in CODES_PLAUSIBLES[code]:
        return False
    if forme == "+":
        return code == "EIO" or (code == "ENOSPC" and nom in ECRITURES_DONNEES)
    return code != "EIO"


class Campagne:
    def __init__(self, args):
        self.args = args
        self.binaire = os.path.abspath(args.binaire)
        self.dossier = tempfile.mkdtemp(prefix="modeles-campagne.")
        os.chmod(self.dossier, 0o755)
        self.journal = os.path.join(self.dossier, "run_campagne.log")
        self.serveurs = {}
        self.violations = []
        self.notes = []
        self.non_garantis = []  # torn where no journal can be kept, as the README says
        self.numero = 0
        self.espace_prive = False  # in a mount namespace of our own (the mounts)

    def serveur(self, utilisateur):
        if utilisateur not in self.serveurs:
            binaire = self.binaire
            if utilisateur is not None:
                # A copy the other user can reach, wherever the build folder is.
                binaire = os.path.join(self.dossier, "run_campagne")
                if not os.path.exists(binaire):
                    shutil.copy(self.binaire, binaire)
                    os.chmod(binaire, 0o755)
            self.serveurs[utilisateur] = Serveur(binaire, self.journal, utilisateur)
        return self.serveurs[utilisateur]

    def fermer(self, garder=False):
        for s in self.serveurs.values():
            s.fermer()
        if garder:
            print(f"  dossier gardé: {self.dossier} (chaque cas dans casN/, l'état après un kill dans "
                  "casN/apres-le-kill/)")
        else:
            shutil.rmtree(self.dossier, ignore_errors=True)

    def nouveau_base(self):
        for s in self.serveurs.values():
            s.vider_etat()
        self.numero += 1
        base = os.path.join(self.dossier, f"cas{self.numero}")
        os.mkdir(base)
        return base

    def jeter(self, base):
        if not self.args.garder:
            shutil.rmtree(base, ignore_errors=True)

    def violation(self, partie, point, detail, rejouer):
        texte = f"VIOLATION [{partie}] {point}: {detail}\n  rejouer: scripts/campagne --rejouer {shlex.quote(rejouer)}"
        self.violations.append(texte)
        print(texte, flush=True)

    def enregistrer(self, cas):
        trace = os.path.join(self.dossier, f"enregistrement{self.numero}.txt")
        e = self.serveur(cas.utilisateur).executer(cas.partage, strace=[], sortie_trace=trace, flux=cas.flux)
        return e, appels(e.trace)

    # --- the sweep ---

    def balayage(self, variante, seulement=None):
        partie = f"balayage {variante}"
        base = self.nouveau_base()
        cas = cas_balayage(variante, base)
        enregistrement, liste = self.enregistrer(cas)
        for nom in sorted(cas.fichiers):
            classe, ecarts = verifier_fichier(cas, nom)
            if enregistrement.statut != "exit 0" or classe != "nouveau" or ecarts or enregistrement.erreurs():
                self.violation(partie, "exécution sans faute",
                               f"{nom}: contenu {classe}, {ecarts}\n{enregistrement.resume()}", f"balayage:{variante}")
        self.jeter(base)
        ecriture = en_ecriture(liste)
        points = [(n, i, l) for (n, i, l), e in zip(liste, ecriture)
                  if not est_harnais(l) and n != "exit_group" and (e or not self.args.ecriture_seule)]
        if seulement:
            points = [p for p in points if (p[0], p[1]) == seulement]
        debut = time.monotonic()
        tues = 0
        for nom, occurrence, ligne in points:
            tues += self.un_kill(variante, nom, occurrence, ligne)
        print(f"{partie}: {len(points)} points d'arrêt ({tues} atteints) en {time.monotonic() - debut:.1f} s",
              flush=True)

    def un_kill(self, variante, nom, occurrence, ligne_enregistree):
        partie = f"balayage {variante}"
        point = f"kill avant {nom} n°{occurrence} [{ligne_enregistree[:90]}]"
        rejouer = f"balayage:{variante}:{nom}:{occurrence}"
        base = self.nouveau_base()
        cas = cas_balayage(variante, base)
        serveur = self.serveur(cas.utilisateur)
        serveur.vider_etat()
        trace = os.path.join(base, "trace.txt")
        e = serveur.executer(cas.partage, strace=["-e", f"trace={nom}", "-e",
                                                  f"inject={nom}:signal=KILL:when={occurrence}"],
                             sortie_trace=trace, flux=cas.flux)
        if e.delai_depasse:
            self.violation(partie, point, f"l'exécution tuée ne finit pas\n{e.resume()}", rejouer)
            self.jeter(base)
            return 0
        if e.statut != "signal 9":
            self.notes.append(f"[{partie}] {point}: pas atteint (statut {e.statut})")
            self.jeter(base)
            return 0
        tue = appel_tue(e.trace, nom, occurrence)
        if tue is None or not meme_appel(tue, ligne_enregistree):
            self.notes.append(f"[{partie}] {point}: l'appel tué diffère de l'enregistrement: {tue}")

        if self.args.garder:
            subprocess.run(["cp", "-a", cas.partage, os.path.join(base, "apres-le-kill")], check=False)
        restes_kill = restes(cas)
        non_garanti = False
        classes = {}
        for nom in sorted(cas.fichiers):
            classe, ecarts = verifier_fichier(cas, nom)
            classes[nom] = classe
            qui = f"{nom}: " if len(cas.fichiers) > 1 else ""
            if classe not in ("ancien", "nouveau"):
                if cas.utilisateur is not None and not restes_kill:
                    # Nowhere to keep a journal: a folder the tool may not write. Counted
                    # apart, and the next run cannot tell that content from any other.
                    non_garanti = True
                    self.non_garantis.append(f"[{partie}] {point}: {qui}contenu {classe}")
                elif not restes_kill:
                    self.violation(partie, point, f"après le kill: {qui}contenu {classe}, et rien pour le reprendre",
                                   rejouer)
            if ecarts:
                self.violation(partie, point, f"après le kill: {qui}métadonnées " + "; ".join(ecarts), rejouer)
        # The saved originals: each file that holds its new bytes has its old ones saved.
        sauvegardes = ecarts_sauvegardes(cas, serveur.etat, exact=False)
        if sauvegardes:
            self.violation(partie, point, "après le kill, originaux sauvegardés: " + "; ".join(sauvegardes), rejouer)

        suite = serveur.executer(cas.partage, flux=cas.flux)
        problemes = []
        if suite.statut != "exit 0":
            problemes.append(f"l'exécution suivante a fini par {suite.statut}")
        if suite.erreurs():
            problemes.append("l'exécution suivante a montré une erreur")
        for nom in sorted(cas.fichiers):
            classe2, ecarts2 = verifier_fichier(cas, nom)
            qui = f"{nom}: " if len(cas.fichiers) > 1 else ""
            if classe2 != "nouveau" and not non_garanti:
                problemes.append(f"{qui}contenu {classe2}")
            if ecarts2:
                problemes.append(f"{qui}métadonnées " + "; ".join(ecarts2))
        if restes(cas):
            problemes.append("restes dans le dossier: " + ", ".join(restes(cas)))
        if all(c in ("ancien", "nouveau") for c in classes.values()) and suite.statut == "exit 0":
            # The next run reads every file and rewrites the old ones; a complete journal
            # left by the kill rolls its file back to its old content, which that run then
            # rewrites too; the old file left by an exchange is only removed.
            anciens = [n for n, c in classes.items() if c == "ancien"]
            attendus = [(len(classes), len(anciens), sum(cas.attendu[n][1] for n in anciens))]
            if restes_kill and len(classes) == 1 and not anciens:
                attendus.append((1, 1, cas.attendu["parc"][1]))
            if suite.compteurs not in attendus:
                problemes.append(f"compteurs {suite.compteurs}, attendus {' ou '.join(map(str, attendus))}")
        if problemes:
            avant = ", ".join(f"{n} {c}" for n, c in sorted(classes.items()))
            avant = f" (après le kill: {avant}" + (f", restes {', '.join(restes_kill)})" if restes_kill else ")")
            self.violation(partie, point, "après l'exécution suivante" + avant + ": " + "; ".join(problemes)
                           + "\n" + suite.resume(), rejouer)
        self.jeter(base)
        return 1

    # --- the mounts ---

    def montage(self, variante):
        """One whole run on a case of cas_montage: every file rewritten, nothing shown but
        the case's warnings, and each rewritten file's original bytes saved in the run's
        folder, named in its manifest."""
        partie, rejouer = f"montage {variante}", f"montage:{variante}"
        if not self.espace_prive:
            espace_de_montage_prive()
            self.espace_prive = True
        base = self.nouveau_base()
        debut = time.monotonic()
        montages = []
        serveur = None
        try:
            try:
                cas, etat, montages = cas_montage(variante, base, self.notes)
            except subprocess.CalledProcessError as e:
                self.violation(partie, "préparation", f"{' '.join(e.cmd)}: {e.stderr.decode(errors='replace')}",
                               rejouer)
                return
            serveur = Serveur(self.binaire, self.journal, None, etat)
            e = serveur.executer(cas.partage)
            self.verifier_run(cas, e, "exécution sans faute", rejouer, True, partie)
            self.verifier_sauvegarde(cas, etat, partie, rejouer)
        finally:
            if serveur is not None:
                serveur.fermer()
            demonter(montages)  # with --garder, the image stays in the case's folder
            self.jeter(base)
        print(f"{partie}: {time.monotonic() - debut:.1f} s", flush=True)

    # --- the clock ---

    def horloge(self):
        """Runs saving into one store with the clock as it is, then set back 26 years, then
        91 days ahead, then as it is again: after each run, the run just made is the last
        by rank and the one made before it is still there; the store never holds more than
        the newest 20 and the new one."""
        partie = rejouer = "horloge"
        if not os.path.exists(FAKETIME):
            self.violation(partie, "préparation", f"{FAKETIME} absent (paquet faketime, scripts/install-deps)",
                           rejouer)
            return
        debut = time.monotonic()
        base = self.nouveau_base()
        etat = os.path.join(base, "etat")
        os.mkdir(etat, 0o700)
        cas = Cas(base)
        cas.sous_parc("parc", b"LocAppData\r\n")
        horloges = [None] * 20 + ["@2001-02-03 04:05:06"] * 2 + ["+91d"] * 2 + [None]
        serveurs = {}
        faites = []
        try:
            for i, horloge in enumerate(horloges):
                with open(cas.modeles("parc"), "wb") as f:
                    f.write(b"LocAppData\r\n; %d\r\n" % i)
                if horloge not in serveurs:
                    serveurs[horloge] = Serveur(self.binaire, self.journal, None, etat, horloge)
                avant = {nom for _, nom in rangs_executions(etat)}
                e = serveurs[horloge].executer(cas.partage)
                apres = rangs_executions(etat)
                nouvelles = [nom for _, nom in apres if nom not in avant]
                point = f"exécution {i + 1} (horloge {horloge or 'de la machine'})"
                problemes = []
                if e.statut != "exit 0" or e.erreurs():
                    problemes.append(f"statut {e.statut}\n{e.resume()}")
                if len(nouvelles) != 1:
                    problemes.append(f"exécutions nouvelles {nouvelles}")
                elif apres[-1][1] != nouvelles[0]:
                    problemes.append(f"{nouvelles[0]} n'est pas la dernière par rang : {apres}")
                if faites and faites[-1] not in {nom for _, nom in apres}:
                    problemes.append(f"la précédente, {faites[-1]}, a été retirée")
                if len(apres) > 21:
                    problemes.append(f"{len(apres)} exécutions gardées")
                if problemes:
                    self.violation(partie, point, "; ".join(problemes), rejouer)
                    return
                faites.append(nouvelles[0])
        finally:
            for serveur in serveurs.values():
                serveur.fermer()
            self.jeter(base)
        print(f"{partie}: {len(horloges)} exécutions en {time.monotonic() - debut:.1f} s", flush=True)

    def verifier_sauvegarde(self, cas, etat, partie, rejouer):
        dossier = os.path.join(etat, "modeles-ini")
        executions = sorted(os.listdir(dossier)) if os.path.isdir(dossier) else []
        if len(executions) != 1:
            self.violation(partie, "originaux", f"{len(executions)} exécution(s) sauvegardée(s) dans {dossier}",
                           rejouer)
            return
        execution = os.path.join(dossier, executions[0])
        manifeste = lire(os.path.join(execution, "manifeste")).decode("utf-8", "replace")
        copies = {}
        for n in os.listdir(execution):
            if n != "manifeste":
                copies.setdefault(sha256(lire(os.path.join(execution, n))), []).append(n)
        problemes = []
        for nom in sorted(cas.fichiers):
            if nom in cas.bloques or not cas.attendu[nom][1]:
                continue
            if cas.modeles(nom) not in manifeste:
                problemes.append(f"{nom}: absent du manifeste")
            if sha256(cas.fichiers[nom]) not in copies:
                problemes.append(f"{nom}: aucune copie de ses octets d'origine")
        problemes += ecarts_sauvegardes(cas, etat, exact=True)
        if problemes:
            self.violation(partie, "originaux", "; ".join(problemes) + f"\n    manifeste:\n{manifeste}", rejouer)

    # --- the exchange's failure points, in a batch ---

    def echanges(self, confirmation, seulement=None):
        """Each call of each exchange of a batch of several files fails once; and for each
        check made after an exchange, that check fails and so does the exchange back."""
        mode = "avec confirmation" if confirmation else "sans confirmation"
        partie = f"échanges {mode}"
        base = self.nouveau_base()
        cas = cas_balayage("lot-petit", base)
        serveur = self.serveur(None)
        serveur.vider_etat()
        trace = os.path.join(self.dossier, f"enregistrement{self.numero}.txt")
        filtre = ["-e", "trace=linkat,renameat2,newfstatat,fcntl,unlinkat"]
        e = serveur.executer(cas.partage, strace=filtre, sortie_trace=trace, confirmation=confirmation)
        self.verifier_echange(cas, serveur, e, partie, "exécution sans faute", f"echanges:{int(confirmation)}:aucune")
        self.jeter(base)
        liste = appels(e.trace)
        points = []
        echanges = [i for i, (n, _, l) in enumerate(liste) if n == "renameat2" and "RENAME_EXCHANGE" in l]
        for i in echanges:
            debut = max([j for j in range(i) if liste[j][0] == "linkat"] or [i])
            # Up to the old file's hand-over to the hold (its lease break notices directed
            # at the hold's thread), which removes it later, on that thread; or to the
            # removal of a name.
            fin = min([j for j in range(i + 1, len(liste))
                       if liste[j][0] == "unlinkat" or (liste[j][0] == "fcntl" and "F_SETSIG" in liste[j][2])]
                      or [len(liste) - 1])
            for j in range(debut, fin + 1):
                points.append([(liste[j][0], liste[j][1])])
            retour = (liste[i][0], liste[i][1] + 1)  # the exchange back, should a check fail
            for j in range(i + 1, fin):
                if liste[j][0] in ("newfstatat", "fcntl"):
                    points.append([(liste[j][0], liste[j][1]), retour])
        if seulement is not None:
            points = [p for p in points if p == seulement]
        debut = time.monotonic()
        for p in points:
            self.un_echange(cas_balayage, confirmation, p, liste)
        print(f"{partie}: {len(points)} points de défaillance en {time.monotonic() - debut:.1f} s", flush=True)

    def un_echange(self, fabrique, confirmation, defaillances, liste):
        mode = "avec confirmation" if confirmation else "sans confirmation"
        partie = f"échanges {mode}"
        lignes = {(n, i): l for n, i, l in liste}
        point = " puis ".join(f"EIO à {n} n°{i} [{lignes.get((n, i), '?')[:70]}]" for n, i in defaillances)
        rejouer = f"echanges:{int(confirmation)}:" + "+".join(f"{n}:{i}" for n, i in defaillances)
        base = self.nouveau_base()
        cas = fabrique("lot-petit", base)
        serveur = self.serveur(None)
        serveur.vider_etat()
        options = ["-e", "trace=" + ",".join(sorted({n for n, _ in defaillances}))]
        for n, i in defaillances:
            options += ["-e", f"inject={n}:error=EIO:when={i}"]
        e = serveur.executer(cas.partage, strace=options, sortie_trace=os.path.join(base, "trace.txt"),
                             confirmation=confirmation)
        if not re.search(r"\(INJECTED\)", e.trace):
            self.notes.append(f"[{partie}] {point}: pas atteint")
        if self.verifier_echange(cas, serveur, e, partie, point, rejouer):
            suite = serveur.executer(cas.partage)
            self.verifier_suite(cas, suite, point, rejouer)
        self.jeter(base)

    def verifier_echange(self, cas, serveur, e, partie, point, rejouer):
        """Every file whole, old or new; the summary's count of files written, the files
        confirmed in the manifest and the files holding their new bytes are the same; each
        of them has a copy of its old bytes; an error shown for each file left old."""
        if e.statut != "exit 0":
            self.violation(partie, point, f"l'outil a fini par {e.statut}\n{e.resume()}", rejouer)
            return False
        problemes = []
        nouveaux = 0
        for nom in sorted(cas.fichiers):
            classe, ecarts = verifier_fichier(cas, nom)
            if classe not in ("ancien", "nouveau"):
                problemes.append(f"{nom}: contenu {classe}")
            if ecarts:
                problemes.append(f"{nom}: métadonnées " + "; ".join(ecarts))
            montre = any(t.startswith(f"Erreur en écrivant le fichier Modeles.ini du sous-parc {nom}\n")
                         for t in e.erreurs())
            if classe == "nouveau":
                nouveaux += 1
                if montre:
                    problemes.append(f"{nom}: erreur d'écriture montrée, mais il tient les nouveaux octets")
            elif classe == "ancien" and not montre:
                problemes.append(f"{nom}: pas réécrit, et aucune erreur montrée")
        if e.compteurs is None or e.compteurs[1] != nouveaux:
            problemes.append(f"compteurs {e.compteurs}: {nouveaux} fichier(s) tiennent les nouveaux octets")
        problemes += ecarts_sauvegardes(cas, serveur.etat, exact=True)
        if problemes:
            self.violation(partie, point, "; ".join(problemes) + "\n" + e.resume(), rejouer)
        return True

    # --- the injection ---

    def injection(self, codes, borne, seulement=None):
        base = self.nouveau_base()
        cas = cas_injection(base)
        enregistrement, liste = self.enregistrer(cas)
        self.verifier_run(cas, enregistrement, "exécution sans faute", "injection:aucune", True)
        self.jeter(base)
        ecriture = en_ecriture(liste)
        points = [(n, i, l) for (n, i, l), e in zip(liste, ecriture) if n in ENSEMBLE_FICHIERS and not est_harnais(l)
                  and not re.match(r"^writev?\(1,", l) and (e or not self.args.ecriture_seule)]
        debut = time.monotonic()
        essais = 0
        for code in codes:
            # Once: that one call fails. From there on ("+"): every later call of that name
            # fails too, as on a disk that stays full or broken.
            for nom, occurrence, ligne in points:
                # The kernel never interrupts a call for ever: EINTR comes once.
                for forme in ("",) if code == "EINTR" and not seulement else ("", "+"):
                    if seulement and (code, nom, f"{occurrence}{forme}") != seulement:
                        continue
                    if borne and not plausible(code, forme, nom):
                        continue
                    essais += 1
                    self.une_injection(code, nom, occurrence, forme, ligne)
        print(f"injection {','.join(codes)}: {essais} essais sur {len(points)} appels en "
              f"{time.monotonic() - debut:.1f} s", flush=True)

    def une_injection(self, code, nom, occurrence, forme, ligne):
        point = f"{code} à {nom} n°{occurrence}{' et suivants' if forme else ''} [{ligne[:90]}]"
        rejouer = f"injection:{code}:{nom}:{occurrence}{forme}"
        base = self.nouveau_base()
        cas = cas_injection(base)
        serveur = self.serveur(None)
        e = serveur.executer(cas.partage, strace=["-e", f"trace={nom}", "-e",
                                                  f"inject={nom}:error={code}:when={occurrence}{forme}"],
                             sortie_trace=os.path.join(base, "trace.txt"))
        if not re.search(r"\(INJECTED\)", e.trace):
            self.notes.append(f"[injection] {point}: pas atteint")
        ok = self.verifier_run(cas, e, point, rejouer, False)
        suite = serveur.executer(cas.partage)
        if ok:
            self.verifier_suite(cas, suite, point, rejouer)
        self.jeter(base)

    def verifier_run(self, cas, e, point, rejouer, sans_faute, partie="injection"):
        """A run with at most one failure injected: every failure reported, originals intact,
        counters right. False when the run did not end normally (nothing more to compare)."""
        if e.statut != "exit 0":
            self.violation(partie, point, f"l'outil a fini par {e.statut}\n{e.resume()}", rejouer)
            return False
        textes = [t for _, t in e.messages]
        if any(t.startswith("Dossier TALVINOR non accessible") for t in textes):
            for nom in cas.fichiers:
                if lire(cas.modeles(nom)) != cas.fichiers[nom]:
                    self.violation(partie, point, f"partage déclaré inaccessible mais {nom} changé", rejouer)
            return True
        resume = [t for g, t in e.messages if g == "information" and t.startswith("Nombre total de fichiers")]
        if len(resume) != 1:
            self.violation(partie, point, f"pas de résumé\n{e.resume()}", rejouer)
            return False
        # An error about the whole share (not one sous-parc) may end the listing early:
        # which files were read can then not be told from outside.
        erreur_generale = any("du sous-parc " not in t for t in e.erreurs())

        def nomme(prefixe, nom):
            return any(t.startswith(f"{prefixe} du sous-parc {nom}\n") for t in textes)

        lus = ecrits = changements = 0
        problemes = []
        for nom in sorted(cas.fichiers):
            classe, ecarts = verifier_fichier(cas, nom)
            intact = lire(cas.modeles(nom)) == cas.fichiers[nom]
            changes = cas.attendu[nom][1]
            if nom in cas.bloques:
                if not intact:
                    problemes.append(f"{nom}, utilisé (Bloque.tmp), a été réécrit: contenu {classe}")
                elif not any(f"du sous-parc {nom} " in t for t in textes) and not erreur_generale:
                    problemes.append(f"{nom}, utilisé (Bloque.tmp), passé sans le dire")
                continue
            if classe not in ("ancien", "nouveau"):
                problemes.append(f"{nom}: contenu {classe}")
            if ecarts:
                problemes.append(f"{nom}: métadonnées " + "; ".join(ecarts))
            if any(f"du sous-parc {nom} n'existe pas encore" in t for t in textes):
                # What the tool is asked to do: a file whose existence cannot be examined
                # counts as absent. Shown, not counted as a violation.
                self.notes.append(f"[injection] {point}: {nom} dit absent (son existence n'a pu être examinée)")
                continue
            if any(f"du sous-parc {nom} est actuellement utilisé" in t for t in textes):
                problemes.append(f"{nom}: dit utilisé alors qu'il n'a pas de Bloque.tmp")
                continue
            if nomme("Erreur en lisant le fichier Modeles.ini", nom):
                if not intact:
                    problemes.append(f"{nom}: erreur de lecture montrée mais fichier changé ({classe})")
                continue
            lus += 1
            changements += changes
            if nomme("Erreur en écrivant le fichier Modeles.ini", nom):
                if not intact:
                    problemes.append(f"{nom}: erreur d'écriture montrée mais le fichier a changé ({classe})")
            elif classe == "nouveau" and changes:
                ecrits += 1
            elif changes and not erreur_generale:
                problemes.append(f"{nom}: pas réécrit, et aucune erreur montrée")
        compteurs = tuple(int(x) for x in re.findall(r": (\d+)", resume[0]))
        attendus = (lus, ecrits, changements)
        if erreur_generale:
            compteurs, attendus = compteurs[1:2], (ecrits,)
        if compteurs != attendus:
            problemes.append(f"résumé {compteurs}, attendu {attendus} (fichiers lus, écrits, changements)"
                             " d'après les messages et le disque")
        if sans_faute and (e.erreurs() or ecrits != sum(1 for n in cas.fichiers
                                                         if cas.attendu[n][1] and n not in cas.bloques)):
            problemes.append("une exécution sans faute n'a pas tout réécrit")
        if problemes:
            self.violation(partie, point, "; ".join(problemes) + "\n" + e.resume(), rejouer)
        return True

    # --- late openers ---

    def tardifs(self):
        """Openers that look each file up before a run (an O_PATH open, as smbd does) and,
        each at its own time after the run starts, open that inode through /proc/self/fd
        without blocking, open the name again when refused, and append a line: every line is
        in the file at the name, or in the old file kept under the hidden name and reported,
        at once or by the next run. None is lost, whatever the time."""
        partie = "ouvreurs tardifs"
        debut = time.monotonic()
        attentes = (0.0, 0.12, 0.7, 2.0)
        for attente in attentes:
            base = self.nouveau_base()
            cas = cas_balayage("lot-petit", base)
            serveur = self.serveur(None)
            recherches = {nom: os.open(cas.modeles(nom), os.O_PATH) for nom in sorted(cas.fichiers)}
            ecrites = {}

            def ouvrir():
                time.sleep(attente)
                for nom, fd in recherches.items():
                    ligne = f"ligne tardive {nom} {attente}\r\n".encode()
                    try:
                        cible = os.open(f"/proc/self/fd/{fd}", os.O_RDWR | os.O_NONBLOCK)
                    except BlockingIOError:
                        os.close(fd)
                        cible = os.open(cas.modeles(nom), os.O_RDWR | os.O_NONBLOCK)
                    try:
                        os.pwrite(cible, ligne, os.fstat(cible).st_size)
                        ecrites[nom] = ligne
                    finally:
                        os.close(cible)

            fil = threading.Thread(target=ouvrir)
            fil.start()
            e = serveur.executer(cas.partage)
            fil.join()
            for fd in recherches.values():
                try:
                    os.close(fd)
                except OSError:
                    pass
            suite = serveur.executer(cas.partage)
            dits = "\n".join(t for _, t in e.messages + suite.messages)
            for nom, ligne in sorted(ecrites.items()):
                reste = os.path.join(os.path.dirname(cas.modeles(nom)), ".~Modeles.ini.modeles-ini")
                if ligne in lire(cas.modeles(nom)):
                    continue
                if os.path.exists(reste) and ligne in lire(reste) and ".~Modeles.ini.modeles-ini" in dits:
                    continue
                self.violation(partie, f"réouverture {attente} s après le début", f"{nom}: ligne écrite perdue\n"
                               + e.resume() + "\n" + suite.resume(), "tardifs")
            self.jeter(base)
        print(f"{partie}: {len(attentes)} moments en {time.monotonic() - debut:.1f} s", flush=True)

    def verifier_suite(self, cas, suite, point, rejouer):
        problemes = []
        if suite.statut != "exit 0" or suite.erreurs():
            problemes.append(f"l'exécution suivante a échoué ({suite.statut})")
        for nom in cas.fichiers:
            if nom in cas.bloques:
                continue
            classe, ecarts = verifier_fichier(cas, nom)
            if classe != "nouveau":
                problemes.append(f"{nom}: contenu {classe}")
            if ecarts:
                problemes.append(f"{nom}: métadonnées " + "; ".join(ecarts))
        if restes(cas):
            problemes.append("restes: " + ", ".join(restes(cas)))
        if problemes:
            self.violation("injection", point, "après l'exécution suivante: " + "; ".join(problemes) + "\n"
                           + suite.resume(), rejouer)


    # --- threads refused ---

    def fils(self, seulement=None):
        """Each thread the run makes (clone3, all made from the run's thread) refused with
        EAGAIN in turn, then every one of them, as a low limit of tasks refuses them: in a
        batch, with each write confirmed first, and with every file read as a flow. A thread
        refused is a write error of the file at hand or only slows the run: every failure
        reported, each file old or new, each new one's original saved, the next run whole."""
        debut = time.monotonic()
        essais = 0
        for mode in FILS_MODES:
            if seulement and seulement[0] != mode:
                continue
            options = {"flux": mode == "flux", "confirmation": mode == "confirmation"}
            serveur = self.serveur(None)
            base = self.nouveau_base()
            cas = cas_injection(base)
            e = serveur.executer(cas.partage, strace=["-e", "trace=clone3"],
                                 sortie_trace=os.path.join(base, "trace.txt"), **options)
            creations = sum(ligne.startswith("clone3(") for ligne in e.trace.splitlines())
            self.verifier_run(cas, e, f"{mode}: exécution sans faute", f"fils:{mode}:aucun", True, partie="fils")
            self.jeter(base)
            for quand in [str(n) for n in range(1, creations + 1)] + ["1+"]:
                if seulement and seulement[1] != quand:
                    continue
                essais += 1
                point = f"{mode}: clone3 n°{quand.rstrip('+')}{' et suivants' if quand.endswith('+') else ''}"
                rejouer = f"fils:{mode}:{quand}"
                base = self.nouveau_base()
                cas = cas_injection(base)
                e = serveur.executer(cas.partage, strace=["-e", "trace=clone3", "-e",
                                                          f"inject=clone3:error=EAGAIN:when={quand}"],
                                     sortie_trace=os.path.join(base, "trace.txt"), **options)
                if "(INJECTED)" not in e.trace:
                    self.violation("fils", point, f"pas atteint ({creations} créations enregistrées)", rejouer)
                if self.verifier_run(cas, e, point, rejouer, False, partie="fils"):
                    ecarts = ecarts_sauvegardes(cas, serveur.etat, exact=True)
                    if ecarts:
                        self.violation("fils", point, "originaux: " + "; ".join(ecarts) + "\n" + e.resume(), rejouer)
                    self.verifier_suite(cas, serveur.executer(cas.partage, **options), point, rejouer)
                self.jeter(base)
        print(f"fils: {essais} créations refusées en {time.monotonic() - debut:.1f} s", flush=True)


MONTAGES = ["btrfs-sous-volume", "xfs-projet", "liaison-sous-parc"]
VARIANTES = ["renommage-petit", "renommage-gros", "lien-petit", "lien-gros", "protege-petit", "protege-gros",
             "lot-petit", "renommage-flux", "lien-flux"]
CODES = ["ENOSPC", "EIO", "EINTR", "EPERM", "EXDEV"]
FILS_MODES = ["lot", "confirmation", "flux"]


def main():
    p = argparse.ArgumentParser(description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binaire", required=True, help="run_campagne")
    p.add_argument("--balayage", nargs="*", metavar="VARIANTE", help=f"le balayage des arrêts "
                   f"({', '.join(VARIANTES)} ; toutes quand aucune n'est nommée)")
    p.add_argument("--injection", nargs="*", metavar="CODE", help=f"l'injection ({', '.join(CODES)} ; tous quand "
                   "aucun n'est nommé)")
    p.add_argument("--montages", nargs="*", metavar="VARIANTE", help=f"des exécutions entières à travers des "
                   f"montages ({', '.join(MONTAGES)} ; toutes quand aucune n'est nommée)")
    p.add_argument("--echanges", action="store_true", help="chaque point de défaillance des échanges d'un lot, "
                   "et chaque vérification après un échange qui échoue avec l'échange retour, confirmation "
                   "demandée ou non")
    p.add_argument("--horloge", action="store_true", help="des exécutions avec l'horloge reculée puis avancée, "
                   "sauvegardées dans un même dossier : la dernière faite reste la dernière")
    p.add_argument("--tardifs", action="store_true", help="des ouvreurs qui ont cherché le nom avant une "
                   "exécution et rouvrent le fichier plus tard, comme smbd : aucune ligne écrite perdue")
    p.add_argument("--borne", action="store_true", help="chaque code injecté seulement dans les appels qui "
                   "peuvent le rendre")
    p.add_argument("--ecriture-seule", action="store_true", help="seulement les appels des chemins d'écriture "
                   "(borné)")
    p.add_argument("--fils", action="store_true", help="chaque création de fil refusée à son tour (EAGAIN), "
                   "puis toutes, en lot, avec confirmation et en flux")
    p.add_argument("--rejouer", metavar="POINT", help="un point, tel qu'affiché avec une violation")
    p.add_argument("--garder", action="store_true", help="garder le dossier de chaque cas")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("campagne : il faut root (strace s'attache aux exécutions, les jeux d'essai ont d'autres "
              "propriétaires)", file=sys.stderr)
        return 2

    c = Campagne(args)
    try:
        if args.rejouer:
            args.garder = True
            morceaux = args.rejouer.split(":")
            if morceaux[0] == "balayage":
                seul = (morceaux[2], int(morceaux[3])) if len(morceaux) == 4 else None
                c.balayage(morceaux[1], seul)
            elif morceaux[0] == "montage" and len(morceaux) == 2:
                c.montage(morceaux[1])
            elif morceaux[0] == "horloge":
                c.horloge()
            elif morceaux[0] == "echanges":
                confirmation = morceaux[1] == "1"
                if morceaux[2:] == ["aucune"]:
                    c.echanges(confirmation, [])
                else:
                    pts = ":".join(morceaux[2:]).split("+")
                    c.echanges(confirmation, [(q.split(":")[0], int(q.split(":")[1])) for q in pts])
            elif morceaux[0] == "tardifs":
                c.tardifs()
            elif morceaux[0] == "injection":
                if morceaux[1:] == ["aucune"]:
                    c.injection([], False)
                else:
                    c.injection([morceaux[1]], False, (morceaux[1], morceaux[2], morceaux[3]))
            elif morceaux[0] == "fils" and len(morceaux) == 3:
                c.fils((morceaux[1], morceaux[2]))
            else:
                print(f"campagne : point inconnu {args.rejouer}", file=sys.stderr)
                return 2
        if args.balayage is not None:
            for v in args.balayage or VARIANTES:
                c.balayage(v)
        if args.echanges:
            for confirmation in (False, True):
                c.echanges(confirmation)
        if args.tardifs:
            c.tardifs()
        if args.injection is not None:
            c.injection(args.injection or CODES, args.borne)
        if args.montages is not None:
            for v in args.montages or MONTAGES:
                c.montage(v)
        if args.fils:
            c.fils()
        if args.horloge:
            c.horloge()
    finally:
        garder = args.garder
        for n in c.notes:
            print("note " + n)
        for n in c.non_garantis:
            print("non garanti (dossier que l'utilisateur ne peut pas écrire, pas de journal possible) " + n)
        c.fermer(garder)
    print(f"campagne : {len(c.violations)} violation(s), {len(c.non_garantis)} kill(s) non garanti(s) "
          "(dossier non inscriptible)")
    return 1 if c.violations else 0


if __name__ == "__main__":
    sys.exit(main())
