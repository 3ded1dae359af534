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
# dpkg-shlibdeps. What it cannot see, because it is opened at run time:
# - Samba's client libraries, which src/partage opens by SONAME once it has a server to
#   ask (libnetapi, libsmbconf, libsamba-hostconfig and libsamba-util from samba-libs;
#   libtalloc from libtalloc2): named here with the versions that their packages' shlibs
#   files give, as dpkg-shlibdeps would have given them;
# - the Qt platform plugins: Debian ships xcb, offscreen and minimal in libqt6gui6,
#   which shlibdeps brings already (qt6-qpa-plugins holds only vnc and the touch input
#   plugin, which the tool does not use);
# - fonts-wine: the Tahoma the window loads from /usr/share/wine/fonts; the window's
#   geometry is fixed to the pixel for it, and the wider fallback font can clip labels.
# libqt6svg6 draws the scalable icon; the PNG sizes installed beside it do without.
# The Samba server is only suggested: the tool runs on the file server, where it is
# already installed, and the package must not install and start a server by itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The dependency that package `paquet`'s shlibs file gives for `bibliotheque` (its SONAME
# split as the file writes it: "libnetapi 1"); the bare package name when there is none.
function(dependance_shlibs paquet bibliotheque resultat)
    set(dependance ${paquet})
    execute_process(COMMAND dpkg-query --control-path ${paquet} shlibs
        OUTPUT_VARIABLE fichier OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(fichier AND EXISTS ${fichier})
        file(STRINGS ${fichier} lignes REGEX "^${bibliotheque} ")
        if(lignes)
            list(GET lignes 0 ligne)
            string(REGEX REPLACE "^${bibliotheque} +" "" dependance "${ligne}")
        endif()
    endif()
    set(${resultat} "${dependance}" PARENT_SCOPE)
endfunction()
dependance_shlibs(samba-libs "libnetapi 1" DEPENDANCE_SAMBA)
dependance_shlibs(libtalloc2 "libtalloc 2" DEPENDANCE_TALLOC)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wine, ${DEPENDANCE_SAMBA}, ${DEPENDANCE_TALLOC}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "samba")

include(CPack)
