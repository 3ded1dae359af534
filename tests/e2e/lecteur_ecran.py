"""Reads and drives the tool's window through AT-SPI, as a screen reader does.

Every wait is bounded: a window or a dialog that does not come, or does not go, raises
Echec instead of hanging. Runs with Debian's /usr/bin/python3 (python3-pyatspi); the
program must run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same session bus.
"""

import os
import struct
import time
import zlib

import pyatspi


class Echec(Exception):
    pass


def attendre(condition, delai, quoi):
    """The first true value of condition(), polled until delai seconds have passed."""
    fin = time.monotonic() + delai
    while True:
        try:
            valeur = condition()
        except Exception:  # an object that went away while being read: try again
            valeur = None
        if valeur:
            return valeur
        if time.monotonic() > fin:
            raise Echec(f"waited {delai} s for {quoi}")
        time.sleep(0.05)


def application(pid, delai=15):
    """The accessible application of process pid, once it has published its window."""

    def trouvee():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == pid and app.childCount > 0:
                return app
        return None

    return attendre(trouvee, delai, f"the accessible application of process {pid}")


def descendants(racine, role):
    trouves = []

    def parcourir(objet):
        for enfant in objet:
            if enfant is None:
                continue
            if enfant.getRole() == role:
                trouves.append(enfant)
            parcourir(enfant)

    parcourir(racine)
    return trouves


def un(racine, role, nom):
    """The one descendant of racine with this role and accessible name."""
    trouves = [o for o in descendants(racine, role) if o.name == nom]
    if len(trouves) != 1:
        raise Echec(f"{len(trouves)} {pyatspi.Role(role)!s} named {nom!r}, expected one")
    return trouves[0]


def agir(objet, action):
    """Runs the named action (Press, Toggle) of objet."""
    actions = objet.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i).lower() == action.lower():
            actions.doAction(i)
            return
    raise Echec(f"{objet.name!r} has no action {action}")


def coche(objet):
    return objet.getState().contains(pyatspi.STATE_CHECKED)


def fenetre(app, titre, delai=10):
    """The top-level window of app with this caption."""
    return attendre(lambda: next((f for f in app if f is not None and f.name == titre
                                  and f.getRole() != pyatspi.ROLE_ALERT), None),
                    delai, f"the window {titre!r}")


class Dialogue:
    """One message dialog as a screen reader presents it: its title, its text, its buttons."""

    def __init__(self, alerte):
        self.alerte = alerte
        self.titre = alerte.name
        textes = [o.name for o in descendants(alerte, pyatspi.ROLE_LABEL) if o.name]
        if len(textes) != 1:
            raise Echec(f"dialog {self.titre!r} reads as {textes!r}, expected one text")
        self.texte = textes[0]
        self.boutons = [o.name for o in descendants(alerte, pyatspi.ROLE_PUSH_BUTTON)]

    def repondre(self, bouton):
        if bouton not in self.boutons:
            raise Echec(f"dialog {self.texte!r} has no button {bouton!r} (it has {self.boutons})")
        agir(un(self.alerte, pyatspi.ROLE_PUSH_BUTTON, bouton), "Press")


def alertes(app):
    return [f for f in app if f is not None and f.getRole() == pyatspi.ROLE_ALERT
            and f.getState().contains(pyatspi.STATE_SHOWING)]


def dialogue_suivant(app, precedent=None, delai=10):
    """The dialog shown now, once the one with text `precedent` (just answered) has gone.

    The next dialog may open before the previous one has left the tree; the texts tell
    them apart."""

    def nouveau():
        for alerte in alertes(app):
            d = Dialogue(alerte)
            if d.texte != precedent:
                return d
        return None

    return attendre(nouveau, delai, "a dialog" if precedent is None
                    else f"a dialog after {precedent!r}")


def etendue(objet):
    """(x, y, width, height) of objet on the screen."""
    e = objet.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def capture(png, rect=None, ecran=None):
    """Writes the part rect (x, y, w, h) of Xvfb's screen image (XVFB_ECRAN) as a PNG."""
    with open(ecran or os.environ["XVFB_ECRAN"], "rb") as f:
        image = f.read()
    champs = struct.unpack(">25I", image[:100])
    taille_entete, largeur, hauteur = champs[0], champs[4], champs[5]
    ordre, bits, par_ligne, ncouleurs = champs[7], champs[11], champs[12], champs[19]
    if bits != 32:
        raise Echec(f"screen image has {bits} bits per pixel, expected 32")
    debut = taille_entete + 12 * ncouleurs
    x, y, w, h = rect or (0, 0, largeur, hauteur)
    x, y = max(0, x), max(0, y)
    w, h = min(w, largeur - x), min(h, hauteur - y)
    lignes = bytearray()
    for rangee in range(y, y + h):
        pixels = image[debut + rangee * par_ligne + 4 * x: debut + rangee * par_ligne + 4 * (x + w)]
        lignes.append(0)  # no filter
        if ordre == 0:  # LSBFirst: B G R X
            for i in range(0, len(pixels), 4):
                lignes += bytes((pixels[i + 2], pixels[i + 1], pixels[i]))
        else:
            for i in range(0, len(pixels), 4):
                lignes += pixels[i + 1:i + 4]

    def morceau(genre, donnees):
        return (struct.pack(">I", len(donnees)) + genre + donnees
                + struct.pack(">I", zlib.crc32(genre + donnees) & 0xFFFFFFFF))

    with open(png, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + morceau(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + morceau(b"IDAT", zlib.compress(bytes(lignes), 9))
                + morceau(b"IEND", b""))
