// A Windows client of its own, as far as the share can tell: one SMB connection through
// libsmbclient, which goes over the given files in turn, adding a line of its own at the end
// of each or writing it afresh whole, until the file `FIN` exists.
//
//   client_smb_ajouts smb://HOST/SHARE FIN ID FILE...
//
// Tells on its standard output what the server answered, one line per operation:
//   pret                      the first operation is done (the client is connected)
//   ajout FILE LINE           LINE, then CR LF, was added at the end of FILE
//   remplace FILE LINE        FILE was written afresh: the old content, then LINE and CR LF
//   refus FILE ERRNO          FILE could not be opened: nothing of ours was written
//   doute FILE ERRNO          a write or the close failed: what FILE holds is not known
// Only what the server acknowledged (every byte written and the file closed) is told as
// done. Exits 0 when FIN appears, 1 when it cannot connect.
#include <libsmbclient.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *Ancien = "[Modeles]\r\nLocAppData\r\n";

void anonyme(SMBCCTX *, const char *, const char *, char *, int, char *utilisateur, int tailleUtilisateur,
             char *motDePasse, int tailleMotDePasse)
{
    if (tailleUtilisateur > 0)
        utilisateur[0] = '\0';
    if (tailleMotDePasse > 0)
        motDePasse[0] = '\0';
}

bool ecrireTout(SMBCCTX *contexte, SMBCFILE *fichier, const std::string &octets)
{
    std::size_t fait = 0;
    while (fait < octets.size()) {
        const ssize_t n
            = smbc_getFunctionWrite(contexte)(contexte, fichier, octets.data() + fait, octets.size() - fait);
        if (n <= 0)
            return false;
        fait += std::size_t(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s smb://HOST/SHARE FIN ID FILE...\n", argv[0]);
        return 2;
    }
    const std::string base = argv[1];
    const char *fin = argv[2];
    const std::string id = argv[3];
    const std::vector<std::string> fichiers(argv + 4, argv + argc);

    SMBCCTX *contexte = smbc_new_context();
    if (!contexte)
        return 1;
    smbc_setFunctionAuthDataWithContext(contexte, anonyme);
    smbc_setOptionUseKerberos(contexte, false);
    smbc_setOptionFallbackAfterKerberos(contexte, true);
    if (!smbc_init_context(contexte)) {
        std::perror("smbc_init_context");
        return 1;
    }
    const smbc_open_fn ouvrir = smbc_getFunctionOpen(contexte);
    const smbc_lseek_fn placer = smbc_getFunctionLseek(contexte);
    const smbc_fstat_fn etat = smbc_getFunctionFstat(contexte);
    const smbc_close_fn fermer = smbc_getFunctionClose(contexte);

    bool pret = false;
    unsigned long numero = 0;
    for (std::size_t tour = 0; ::access(fin, F_OK) != 0; ++tour) {
        const std::string &fichier = fichiers[tour % fichiers.size()];
        const std::string url = base + "/" + fichier;
        const std::string ligne = "client" + id + "-" + std::to_string(++numero);
        // Now and then the whole file is written, as a program saving it does (O_TRUNC).
        const bool remplace = numero % 7 == 0;
        SMBCFILE *f = ouvrir(contexte, url.c_str(), remplace ? O_WRONLY | O_TRUNC : O_RDWR, 0);
        if (!f) {
            if (!pret && errno != EBUSY && errno != EACCES) {
                std::fprintf(stderr, "%s: %s\n", url.c_str(), std::strerror(errno));
                return 1;
            }
            std::printf("refus %s %d\n", fichier.c_str(), errno);
            continue;
        }
        // An append: at the end the server reports for the open file.
        struct stat taille = {};
        bool ok = remplace ? ecrireTout(contexte, f, std::string(Ancien) + ligne + "\r\n")
                           : etat(contexte, f, &taille) == 0 && placer(contexte, f, taille.st_size, SEEK_SET) >= 0
                && ecrireTout(contexte, f, ligne + "\r\n");
        const int code = errno;
        ok = fermer(contexte, f) == 0 && ok;
        if (!ok) {
            std::printf("doute %s %d\n", fichier.c_str(), code);
        } else {
            std::printf("%s %s %s\n", remplace ? "remplace" : "ajout", fichier.c_str(), ligne.c_str());
        }
        if (!pret) {
            std::printf("pret\n");
            pret = true;
        }
        std::fflush(stdout);
    }
    smbc_free_context(contexte, true);
    return 0;
}
