#!/usr/bin/python3
"""The real program started on a real X display where no session bus exists (no
DBUS_SESSION_BUS_ADDRESS, no bus in the runtime folder): its window appears, and no
D-Bus daemon is started for that display on its behalf (dbus-launch would start one that
outlives the program).

  test_demarrage_sans_bus.py PROGRAM SOURCE-FOLDER
"""
import os
import subprocess
import sys
import time

DELAI_FENETRE = 30
TITRE = "Modification des fichiers Modeles.ini"


def echouer(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def processus_du_bus(affichage):
    """dbus-launch and dbus-daemon processes that were given this display."""
    trouves = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                nom = f.read().strip()
            if nom not in ("dbus-launch", "dbus-daemon"):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                environnement = f.read().split(b"\0")
        except OSError:
            continue
        if f"DISPLAY={affichage}".encode() in environnement:
            trouves.append((int(pid), nom))
    return trouves


def fenetre_montree():
    arbre = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    return f'"{TITRE}"' in arbre


def sur_l_affichage(programme):
    affichage = os.environ["DISPLAY"]
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
    processus = subprocess.Popen([programme], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        fin = time.monotonic() + DELAI_FENETRE
        while not fenetre_montree():
            if processus.poll() is not None:
                echouer(f"the program ended with status {processus.returncode} before its window showed")
            if time.monotonic() > fin:
                echouer(f"no window in {DELAI_FENETRE} s")
            time.sleep(0.05)
        # The bridge asks for the bus as the window is first shown and painted; give a
        # launch that was started the time to show up.
        time.sleep(1.5)
        lances = processus_du_bus(affichage)
        if lances:
            echouer(f"D-Bus started for the display without a session bus: {lances}")
        if processus.poll() is not None:
            echouer(f"the program ended with status {processus.returncode}")
    finally:
        if processus.poll() is None:
            processus.terminate()
            processus.wait(10)
    print("PASS")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--sur-l-affichage":
        return sur_l_affichage(sys.argv[2])
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    programme, source = sys.argv[1], sys.argv[2]
    return subprocess.run([os.path.join(source, "scripts/sous-xvfb"), "--", sys.executable,
                           os.path.abspath(__file__), "--sur-l-affichage", os.path.abspath(programme)]).returncode


if __name__ == "__main__":
    sys.exit(main())
