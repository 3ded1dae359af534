"""Reads and drives the tool's window through AT-SPI, as a screen reader does.

Every wait is bounded: a window or a dialog that does not come, or does not go, raises
Echec instead of hanging. Runs with Debian's /usr/bin/python3 (python3-pyatspi); the
program must run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same session bus.
"""

import ctypes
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
        # Each name is fetched once: a dialog going away can read as a text, then as ''.
        textes = [nom for nom in (o.name for o in descendants(alerte, pyatspi.ROLE_LABEL)) if nom]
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
            # One that has lost its buttons is the answered one being taken down.
            if d.texte != precedent and d.boutons:
                return d
        return None

    return attendre(nouveau, delai, "a dialog" if precedent is None
                    else f"a dialog after {precedent!r}")


def etendue(objet):
    """(x, y, width, height) of objet on the screen."""
    e = objet.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


class ClavierSouris:
    """Clicks and keys given to the X server (XTest) as a mouse and a keyboard give them:
    they reach whichever window is under the pointer or has the focus."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.affichage = self.x11.XOpenDisplay(None)
        if not self.affichage:
            raise Echec("cannot open the X display for XTest")

    def cliquer(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.affichage, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.affichage, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.affichage, 1, 0, 0)
        self.x11.XSync(self.affichage, 0)

    def touche(self, keysym):
        code = self.x11.XKeysymToKeycode(self.affichage, keysym)
        self.xtst.XTestFakeKeyEvent(self.affichage, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.affichage, code, 0, 0)
        self.x11.XSync(self.affichage, 0)

    def fermer(self):
        self.x11.XCloseDisplay(self.affichage)


def _ecran(rect=None, ecran=None):
    """(width, height, rows of R G B bytes) of the part rect (x, y, w, h) of Xvfb's screen
    image (XVFB_ECRAN, in XWD form)."""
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
    rangees = []
    for rangee in range(y, y + h):
        pixels = image[debut + rangee * par_ligne + 4 * x: debut + rangee * par_ligne + 4 * (x + w)]
        ligne = bytearray()
        if ordre == 0:  # LSBFirst: B G R X
            for i in range(0, len(pixels), 4):
                ligne += bytes((pixels[i + 2], pixels[i + 1], pixels[i]))
        else:
            for i in range(0, len(pixels), 4):
                ligne += pixels[i + 1:i + 4]
        rangees.append(bytes(ligne))
    return w, h, rangees


def pixels(rect=None, ecran=None):
    """The R G B bytes of the part rect (x, y, w, h) of the screen, for comparisons."""
    return b"".join(_ecran(rect, ecran)[2])


def capture(png, rect=None, ecran=None):
    """Writes the part rect (x, y, w, h) of Xvfb's screen image (XVFB_ECRAN) as a PNG."""
    w, h, rangees = _ecran(rect, ecran)
    lignes = b"".join(b"\0" + r for r in rangees)  # no filter

    def morceau(genre, donnees):
        return (struct.pack(">I", len(donnees)) + genre + donnees
                + struct.pack(">I", zlib.crc32(genre + donnees) & 0xFFFFFFFF))

    with open(png, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + morceau(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + morceau(b"IDAT", zlib.compress(lignes, 9))
                + morceau(b"IEND", b""))
