# The Debian package: `cpack` in the build folder (scripts/verifier-paquet builds it,
# installs it and runs what it installed).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME modeles-ini)
set(CPACK_PACKAGE_VENDOR "Équipe modeles-ini")
set(CPACK_PACKAGE_CONTACT "Équipe modeles-ini <equipe@modeles-ini.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "modification des fichiers Modeles.ini du partage Samba TALVINOR")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Outil de bureau pour l'exploitant du serveur de fichiers qui publie le partage\n"
    "TALVINOR. Dans chaque sous-parc qui n'est pas en cours d'utilisation, il\n"
    "remplace chaque ligne LocAppData du fichier Modeles.ini par SynLocAppData, sur\n"
    "confirmation s'il le faut, puis affiche un bilan.\n"
    "\n"
    "Il s'exécute sur le serveur lui-même et demande au serveur Samba local où se\n"
    "trouve le partage. Son interface est en français.")
# Version 1.0 without a Debian revision: the package is made here, from our own sources.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

# The libraries the program links (Qt, libcrypto, libxxhash, the C++ run-time) come from
# dpkg-shlibdeps. What it cannot see, because it is opened or run, not linked:
# - Samba's libnetapi (samba-libs), which src/partage opens by SONAME, in a child process,
#   once it has a server to ask. Its public interface (netapi.h, SONAME libnetapi.so.1)
#   is the same in every Samba of Debian 12, and samba-libs' shlibs file would ask for
#   the very point release it was built against (">> 2:4.17.12+dfsg-0+deb12u4~"): an
#   older one could not install the tool. So only the release series is named here;
# - testparm (samba-common-bin), run to read the configuration of a server that refuses
#   anonymous clients. Recommended, not required: every Samba server has it (the samba
#   package depends on it), and without a server the tool has nothing to ask anyway;
# - the Qt platform plugins: Debian ships xcb, offscreen and minimal in libqt6gui6,
#   which shlibdeps brings already (qt6-qpa-plugins holds only vnc and the touch input
#   plugin, which the tool does not use);
# - fonts-wine: the Tahoma the window loads from /usr/share/wine/fonts; the window's
#   geometry is fixed to the pixel for it, and the wider fallback font can clip labels.
# libqt6svg6 draws the scalable icon; the PNG sizes installed beside it do without.
# The Samba server is only suggested: the tool runs on the file server, where it is
# already installed, and the package must not install and start a server by itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wine, samba-libs (>= 2:4.17~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6svg6, samba-common-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "samba")

include(CPack)
