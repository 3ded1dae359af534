#include "plateforme/linux/ecriture/Capacites.h"

#include "plateforme/Descripteur.h"
#include "plateforme/Erreurs.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// A lease sees every open of a file, but the kernel grants one only to the file's owner or
// to a holder of CAP_LEASE. What other processes hold of the old file (a name looked up
// and kept to be opened later, as smbd does) is seen only in their /proc/PID/fd, which
// needs CAP_SYS_PTRACE over them (smbd runs as root), CAP_DAC_READ_SEARCH (each such
// folder is its process's user's alone: smbd serves each client as that client's user)
// and a /proc that shows them all.
// Both rights count only in the machine's own namespaces: in a user namespace of its own
// a process may hold every capability over nothing of the machine's, and in a pid
// namespace of its own it sees none of the machine's other processes.

namespace plateforme {

namespace {

// The inode numbers the kernel gives the machine's first user and pid namespaces.
constexpr ino_t EspaceUtilisateursInitial = 0xEFFFFFFD;
constexpr ino_t EspacePidInitial = 0xEFFFFFFC;

bool capaciteEffective(int numero)
{
    __user_cap_header_struct entete = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct donnees[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &entete, donnees) != 0)
        return false;
    return (donnees[numero / 32].effective >> (numero % 32)) & 1;
}

// Where the namespace cannot be told (no /proc), it is taken as the machine's.
bool espaceInitial(const char *chemin, ino_t initial)
{
    struct stat etat;
    return ::stat(chemin, &etat) != 0 || etat.st_ino == initial;
}

// Whether the pid namespace /proc shows us in is a nested one: our pid has more than one
// number there (NSpid), or our namespace is not the machine's.
bool autreEspacePid()
{
    std::ifstream etat("/proc/self/status");
    std::string ligne;
    while (std::getline(etat, ligne)) {
        if (!ligne.starts_with("NSpid:"))
            continue;
        std::istringstream numeros(ligne.substr(6));
        int n = 0;
        for (std::string numero; numeros >> numero;)
            ++n;
        if (n > 1)
            return true;
        break;
    }
    return !espaceInitial("/proc/self/ns/pid", EspacePidInitial);
}

// Whether /proc is mounted with hidepid set to anything but 0 (or "off").
bool procMasque()
{
    std::ifstream montages("/proc/self/mountinfo");
    std::string ligne;
    while (std::getline(montages, ligne)) {
        std::istringstream champs(ligne);
        std::string id, parent, numeros, racine, point;
        if (!(champs >> id >> parent >> numeros >> racine >> point) || point != "/proc")
            continue;
        const std::size_t ou = ligne.find("hidepid=");
        if (ou == std::string::npos)
            return false;
        const std::string valeur = ligne.substr(ou + 8, ligne.find_first_of(", \n", ou + 8) - ou - 8);
        return valeur != "0" && valeur != "off";
    }
    return false;
}

// Whether the descriptors of the first process (the machine's init, root's) can be listed.
bool descripteursVisibles()
{
    Descripteur fd(::open("/proc/1/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    char tampon[1024];
    return ::syscall(SYS_getdents64, fd.get(), tampon, sizeof tampon) >= 0;
}

VueAutres vueDesAutres(bool espaceUtilisateursInitial)
{
    struct statfs systeme;
    if (::statfs("/proc", &systeme) != 0 || systeme.f_type != PROC_SUPER_MAGIC || ::access("/proc/self", F_OK) != 0)
        return VueAutres::SansProc;
    if (autreEspacePid())
        return VueAutres::EspacePid;
    if (!espaceUtilisateursInitial || !capaciteEffective(CAP_SYS_PTRACE)
        || !(capaciteEffective(CAP_DAC_READ_SEARCH) || capaciteEffective(CAP_DAC_OVERRIDE)))
        return VueAutres::SansDroit;
    if (!descripteursVisibles())
        return procMasque() ? VueAutres::Masquee : VueAutres::SansDroit;
    return VueAutres::Complete;
}

// Packed in one value with the user they were found for, so that a run's threads read what
// its start found, and a process that became another user since looks again.
std::atomic<std::uint64_t> relevees {0};

std::uint64_t coder(const CapacitesCompte &c, uid_t utilisateur)
{
    return std::uint64_t(utilisateur) << 32 | std::uint64_t(c.vue) << 2 | (c.bailSurAutrui ? 2 : 0) | 1;
}

CapacitesCompte decoder(std::uint64_t valeur) { return {(valeur & 2) != 0, VueAutres((valeur >> 2) & 0xFF)}; }

} // namespace

CapacitesCompte ReleverCapacites()
{
    const bool initial = espaceInitial("/proc/self/ns/user", EspaceUtilisateursInitial);
    CapacitesCompte capacites;
    capacites.bailSurAutrui = initial && capaciteEffective(CAP_LEASE);
    capacites.vue = vueDesAutres(initial);
    relevees = coder(capacites, ::geteuid());
    return capacites;
}

std::string ManqueDuCompte(const CapacitesCompte &capacites)
{
    const std::string aucun = "Aucun fichier Modeles.ini ne sera réécrit : ";
    switch (capacites.vue) {
    case VueAutres::Complete: break;
    case VueAutres::SansDroit:
        return aucun
            + "ce compte ne voit pas les fichiers ouverts par les autres programmes (il faut root, ou "
              "CAP_SYS_PTRACE et CAP_DAC_READ_SEARCH)";
    case VueAutres::Masquee:
        return aucun
            + "/proc est monté avec hidepid, qui cache à ce compte les fichiers ouverts par les autres "
              "programmes";
    case VueAutres::EspacePid:
        return aucun
            + "ce compte est dans un espace de noms de processus autre que celui de la machine, dont il ne "
              "voit pas les autres programmes";
    case VueAutres::SansProc:
        return aucun + "/proc n'est pas monté, les fichiers ouverts par les autres programmes ne sont pas visibles";
    }
    if (!capacites.bailSurAutrui)
        return "Seuls les fichiers Modeles.ini dont ce compte est propriétaire seront réécrits : il faut root ou "
               "CAP_LEASE pour les autres";
    return {};
}

bool GardePossible(const std::string &chemin)
{
    struct stat etat;
    if (::stat(chemin.c_str(), &etat) != 0)
        return Echouer(errno);
    return ecriture::gardable(etat.st_uid);
}

namespace ecriture {

CapacitesCompte capacitesRelevees()
{
    const std::uint64_t valeur = relevees;
    return (valeur & 1) == 0 || valeur >> 32 != ::geteuid() ? ReleverCapacites() : decoder(valeur);
}

bool gardable(uid_t proprietaire)
{
    const CapacitesCompte capacites = capacitesRelevees();
    if (capacites.vue != VueAutres::Complete)
        return Echouer(ErreurSansVue);
    if (!capacites.bailSurAutrui && proprietaire != ::geteuid())
        return Echouer(ErreurSansBail);
    return true;
}

} // namespace ecriture

} // namespace plateforme
