// One Windows client of a file that others write at the same time: one SMB connection
// through libsmbclient, which goes on until the file `FIN` exists, either adding a line of
// its own at the end of FILE (ecrivain) or reading FILE whole (lecteur).
//
//   client_smb_concurrent smb://HOST/SHARE FIN VERROU ecrivain|lecteur ID FILE
//
// The writers of one file take the local lock VERROU (flock) once the server has opened
// the file for them, around finding its end, writing and closing: they never write over
// each other, and each one's open, the step under test, stays concurrent with the others'.
//
// Tells on its standard output what the server answered, one line per operation:
//   pret                      the first operation is done (the client is connected)
//   ajout FILE LINE           LINE, then CR LF, was added at the end of FILE
//   refus FILE ERRNO          FILE could not be opened: nothing of ours was written
//   doute FILE ERRNO          a write or the close failed: what FILE holds is not known
//   lu FILE entier|abime      FILE read whole: an old or new content then clients' lines,
//                             or anything else
// Only what the server acknowledged (every byte written and the file closed) is told as
// done. Exits 0 when FIN appears, 1 when it cannot connect.
#include <libsmbclient.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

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

// The old or the new content, then whole lines of clients, each ended by CR LF.
bool entier(const std::string &contenu)
{
    std::string reste;
    for (const char *debut : {"[Modeles]\r\nLocAppData\r\n", "[Modeles]\r\nSynLocAppData\r\n"}) {
        if (contenu.rfind(debut, 0) == 0)
            reste = contenu.substr(std::strlen(debut));
        else
            continue;
        for (std::size_t i = 0; i < reste.size();) {
            const std::size_t fin = reste.find("\r\n", i);
            if (fin == std::string::npos || reste.compare(i, 6, "client") != 0)
                return false;
            i = fin + 2;
        }
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s smb://HOST/SHARE FIN VERROU ecrivain|lecteur ID FILE\n", argv[0]);
        return 2;
    }
    const std::string base = argv[1];
    const char *fin = argv[2];
    const char *verrou = argv[3];
    const bool lecteur = std::strcmp(argv[4], "lecteur") == 0;
    const std::string id = argv[5];
    const std::string fichier = argv[6];
    const std::string url = base + "/" + fichier;

    const int descripteurVerrou = ::open(verrou, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descripteurVerrou < 0) {
        std::perror(verrou);
        return 1;
    }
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
    const smbc_read_fn lire = smbc_getFunctionRead(contexte);
    const smbc_lseek_fn placer = smbc_getFunctionLseek(contexte);
    const smbc_fstat_fn etat = smbc_getFunctionFstat(contexte);
    const smbc_close_fn fermer = smbc_getFunctionClose(contexte);

    bool pret = false;
    for (unsigned long numero = 1; ::access(fin, F_OK) != 0; ++numero) {
        SMBCFILE *f = ouvrir(contexte, url.c_str(), lecteur ? O_RDONLY : O_RDWR, 0);
        if (!f) {
            if (!pret && errno != EBUSY && errno != EACCES) {
                std::fprintf(stderr, "%s: %s\n", url.c_str(), std::strerror(errno));
                return 1;
            }
            std::printf("refus %s %d\n", fichier.c_str(), errno);
            std::fflush(stdout);
            continue;
        }
        if (lecteur) {
            std::string contenu;
            char tampon[4096];
            ssize_t n = 0;
            while ((n = lire(contexte, f, tampon, sizeof tampon)) > 0)
                contenu.append(tampon, std::size_t(n));
            const bool ok = fermer(contexte, f) == 0 && n == 0;
            std::printf("lu %s %s\n", fichier.c_str(), !ok ? "doute" : entier(contenu) ? "entier" : "abime");
        } else {
            const std::string ligne = "client" + id + "-" + std::to_string(numero);
            while (::flock(descripteurVerrou, LOCK_EX) != 0 && errno == EINTR) { }
            // An append: at the end the server reports for the open file.
            struct stat taille = {};
            bool ok = etat(contexte, f, &taille) == 0 && placer(contexte, f, taille.st_size, SEEK_SET) >= 0
                && ecrireTout(contexte, f, ligne + "\r\n");
            const int code = errno;
            ok = fermer(contexte, f) == 0 && ok;
            ::flock(descripteurVerrou, LOCK_UN);
            if (!ok)
                std::printf("doute %s %d\n", fichier.c_str(), code);
            else
                std::printf("ajout %s %s\n", fichier.c_str(), ligne.c_str());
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
