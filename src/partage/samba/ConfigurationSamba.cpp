#include "partage/samba/ConfigurationSamba.h"

#include "plateforme/Descripteur.h"
#include "plateforme/commun/TexteAffichable.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <strings.h>
#include <vector>

namespace configuration_samba {

namespace {

// Only root can have put the program there or changed it since: every folder on the way
// and the file itself belong to root and are writable by no one else.
bool TestparmDeConfiance()
{
    for (const char *chemin : {"/", "/usr", "/usr/bin", Testparm}) {
        struct stat etat;
        if (::stat(chemin, &etat) != 0 || etat.st_uid != 0 || (etat.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
    }
    struct stat etat;
    return ::stat(Testparm, &etat) == 0 && S_ISREG(etat.st_mode) && (etat.st_mode & S_IXUSR) != 0;
}

// One run of testparm printing one parameter, started when made. Its standard output is
// read through a pipe; its standard input and error are /dev/null, so that none of its
// messages ("Maximum include depth (100) exceeded!", "Loaded services file OK.") shows.
class Question
{
public:
    // `parametre` nullptr: the section as testparm prints it, its name as written first.
    Question(const std::string &section, const char *parametre)
    {
        int tube[2];
        if (::pipe2(tube, O_CLOEXEC) != 0)
            return;
        plateforme::Descripteur ecriture(tube[1]);
        lecture_ = plateforme::Descripteur(tube[0]);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributs;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributs);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ecriture.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Whatever this process blocks or ignores, testparm starts with the defaults.
        sigset_t aucun;
        sigset_t pipe;
        sigemptyset(&aucun);
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        posix_spawnattr_setsigmask(&attributs, &aucun);
        posix_spawnattr_setsigdefault(&attributs, &pipe);
        posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // -s: no prompt; -l: without the checks of the whole configuration, whose
        // findings would change the exit status; the section and the parameter each in
        // one argument, so that no name is taken for an option.
        std::string optionSection = "--section-name=" + section;
        std::string optionParametre = std::string("--parameter-name=") + (parametre ? parametre : "");
        char *arguments[] = {const_cast<char *>("testparm"),
                             const_cast<char *>("-s"),
                             const_cast<char *>("-l"),
                             optionSection.data(),
                             parametre ? optionParametre.data() : nullptr,
                             nullptr};
        // A clean environment: nothing of the caller's decides what testparm reads.
        char *environnement[]
            = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), const_cast<char *>("LC_ALL=C"), nullptr};
        if (::posix_spawn(&pid_, Testparm, &actions, &attributs, arguments, environnement) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributs);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Question()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            attendreLaFin();
        }
    }
    Question(const Question &) = delete;
    Question &operator=(const Question &) = delete;

    // The value printed, as one line; nullopt when testparm could not load the
    // configuration or does not know the section or the parameter (status 1), or has
    // not answered by `echeance`.
    std::optional<std::string> valeur(std::chrono::steady_clock::time_point echeance)
    {
        std::optional<std::string> sortie = texte(echeance);
        if (!sortie || sortie->empty() || sortie->back() != '\n' || sortie->find('\n') != sortie->size() - 1)
            return std::nullopt;
        sortie->pop_back();
        return sortie;
    }

    // All that testparm printed, when it ended with status 0 by `echeance`.
    std::optional<std::string> texte(std::chrono::steady_clock::time_point echeance)
    {
        if (pid_ <= 0)
            return std::nullopt;
        std::string sortie;
        for (;;) {
            const auto reste
                = std::chrono::ceil<std::chrono::milliseconds>(echeance - std::chrono::steady_clock::now());
            if (reste.count() <= 0)
                return std::nullopt;
            pollfd attente {lecture_.get(), POLLIN, 0};
            const int pret = ::poll(&attente, 1, int(reste.count()));
            if (pret < 0 && errno == EINTR)
                continue;
            if (pret <= 0)
                return std::nullopt;
            char tampon[4096];
            const ssize_t n = ::read(lecture_.get(), tampon, sizeof tampon);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;
            sortie.append(tampon, std::size_t(n));
        }
        const int statut = attendreLaFin();
        if (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
            return std::nullopt;
        return sortie;
    }

private:
    int attendreLaFin()
    {
        int statut = 0;
        while (::waitpid(pid_, &statut, 0) < 0 && errno == EINTR) { }
        pid_ = -1;
        return statut;
    }

    pid_t pid_ = -1;
    plateforme::Descripteur lecture_;
};

// The share's name as the configuration writes it: the header of testparm's section.
std::optional<std::string> NomEcrit(const std::string &sortie)
{
    std::size_t debut = 0;
    while (debut < sortie.size()) {
        std::size_t fin = sortie.find('\n', debut);
        if (fin == std::string::npos)
            fin = sortie.size();
        const std::string ligne = sortie.substr(debut, fin - debut);
        if (ligne.size() > 2 && ligne.front() == '[' && ligne.back() == ']')
            return ligne.substr(1, ligne.size() - 2);
        debut = fin + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> DossierServi(const std::string &valeur, const std::string &section, bool valeurBrute,
                                        std::string &refus)
{
    const std::string montre = "le chemin « " + plateforme::TexteAffichable(valeur) + " »";
    std::string chemin = valeur;
    if (valeurBrute) {
        // smbd takes off every double quote at the start and every one at the end, and
        // keeps the value as written when one is left inside.
        const std::size_t debut = chemin.find_first_not_of('"');
        const std::size_t fin = chemin.find_last_not_of('"');
        const std::string sans = debut == std::string::npos ? std::string() : chemin.substr(debut, fin - debut + 1);
        if (sans.size() != chemin.size() && sans.find('"') == std::string::npos)
            chemin = sans;
    }
    std::string remplace;
    for (std::size_t i = 0; i < chemin.size(); ++i) {
        if (chemin[i] != '%') {
            remplace += chemin[i];
            continue;
        }
        std::string sequence = chemin.substr(i, 2);
        // %$(VAR) is named whole.
        if (sequence == "%$" && chemin.compare(i + 2, 1, "(") == 0 && chemin.find(')', i) != std::string::npos)
            sequence = chemin.substr(i, chemin.find(')', i) + 1 - i);
        if (sequence == "%S" && !section.empty()) {
            remplace += section;
            ++i;
            continue;
        }
        refus = montre + " contient « " + plateforme::TexteAffichable(sequence)
            + " », que smbd remplace pour chaque connexion ou garde tel quel : le dossier qu'il sert ne peut être "
              "connu d'ici";
        return std::nullopt;
    }
    if (remplace.empty() || remplace.front() != '/') {
        refus = montre + " n'est pas un chemin absolu";
        return std::nullopt;
    }
    // By name, as smbd does before it changes into the folder: "a/link/.." is "a".
    std::vector<std::string> elements;
    for (std::size_t debut = 0; debut <= remplace.size();) {
        std::size_t fin = remplace.find('/', debut);
        if (fin == std::string::npos)
            fin = remplace.size();
        const std::string element = remplace.substr(debut, fin - debut);
        if (element == "..") {
            if (!elements.empty())
                elements.pop_back();
        } else if (!element.empty() && element != ".") {
            elements.push_back(element);
        }
        debut = fin + 1;
    }
    std::string dossier;
    for (const std::string &element : elements)
        dossier += "/" + element;
    return dossier.empty() ? "/" : dossier;
}

std::optional<std::string> CheminSiLesAnonymesSontRefuses(const std::string &nom,
                                                          std::chrono::steady_clock::time_point echeance,
                                                          std::string *refus)
{
    // [global] is no share, though testparm would answer for it.
    if (nom.empty() || strcasecmp(nom.c_str(), "global") == 0 || !TestparmDeConfiance())
        return std::nullopt;
    // All asked at once: each run loads the whole configuration, some tenths of a second.
    Question restriction("global", "restrict anonymous");
    Question chemin(nom, "path");
    Question disponible(nom, "available");
    Question imprimante(nom, "printable");
    Question type(nom, "fstype");

    const std::optional<std::string> niveau = restriction.valeur(echeance);
    if (!niveau || std::atoi(niveau->c_str()) < 2)
        return std::nullopt;
    std::optional<std::string> dossier = chemin.valeur(echeance);
    // As the server answers clients: an available share that is neither a printer nor IPC.
    const std::optional<std::string> oui = disponible.valeur(echeance);
    const std::optional<std::string> imprime = imprimante.valeur(echeance);
    const std::optional<std::string> genre = type.valeur(echeance);
    if (!dossier || dossier->empty() || !oui || strcasecmp(oui->c_str(), "Yes") != 0 || !imprime
        || strcasecmp(imprime->c_str(), "No") != 0 || !genre || strcasecmp(genre->c_str(), "IPC") == 0)
        return std::nullopt;
    // testparm prints the value as written: smbd reads it further. The name as written
    // is asked only for a value that uses it.
    std::string section;
    if (dossier->find("%S") != std::string::npos) {
        if (const std::optional<std::string> sortie = Question(nom, nullptr).texte(echeance)) {
            if (const std::optional<std::string> ecrit = NomEcrit(*sortie))
                section = *ecrit;
        }
    }
    std::string pourquoi;
    std::optional<std::string> servi = DossierServi(*dossier, section, true, pourquoi);
    if (!servi && refus)
        *refus = pourquoi;
    return servi;
}

} // namespace configuration_samba
