#include "ConfigurationSamba.h"

#include "Bibliotheque.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <talloc.h>

// libsmbconf exports the server's configuration reader but its public header declares
// only the smbconf_* calls; these are the declarations of Samba 4's source3 loadparm.
extern "C" {
struct loadparm_substitution;
bool lp_load_with_registry_shares(const char *pszFname);
int lp_servicenumber(const char *pszServiceName);
bool lp_snum_ok(int iService);
bool lp_printable(int iService);
int lp_restrict_anonymous(void);
const struct loadparm_substitution *loadparm_s3_global_substitution(void);
char *lp_path(TALLOC_CTX *ctx, const struct loadparm_substitution *lp_sub, int snum);
bool dump_a_parameter(int snum, char *parm_name, FILE *f, bool isGlobal);
// From Samba's public libraries, without a public header.
const char *lp_default_path(void);
TALLOC_CTX *_talloc_stackframe(const char *location);
}

namespace configuration_samba {

namespace {

// The functions above, found in the libraries libnetapi has already loaded (it is built
// on them): opening them again by their SONAME gives the same copies, and so the
// configuration libnetapi has just read.
struct Smbconf
{
    decltype(&::lp_load_with_registry_shares) lp_load_with_registry_shares = nullptr;
    decltype(&::lp_servicenumber) lp_servicenumber = nullptr;
    decltype(&::lp_snum_ok) lp_snum_ok = nullptr;
    decltype(&::lp_printable) lp_printable = nullptr;
    decltype(&::lp_restrict_anonymous) lp_restrict_anonymous = nullptr;
    decltype(&::loadparm_s3_global_substitution) loadparm_s3_global_substitution = nullptr;
    decltype(&::lp_path) lp_path = nullptr;
    decltype(&::dump_a_parameter) dump_a_parameter = nullptr;
    decltype(&::lp_default_path) lp_default_path = nullptr;
    decltype(&::_talloc_stackframe) _talloc_stackframe = nullptr;
    decltype(&::_talloc_free) _talloc_free = nullptr;
};

// nullptr when one of them is missing: the configuration then cannot be read.
const Smbconf *OuvrirSmbconf()
{
    static const std::optional<Smbconf> smbconf = []() -> std::optional<Smbconf> {
        Bibliotheque loadparm("libsmbconf.so.0");
        Bibliotheque hostconfig("libsamba-hostconfig.so.0");
        Bibliotheque util("libsamba-util.so.0");
        Bibliotheque memoire("libtalloc.so.2");
        Smbconf s;
        if (loadparm.trouver(s.lp_load_with_registry_shares, "lp_load_with_registry_shares")
            && loadparm.trouver(s.lp_servicenumber, "lp_servicenumber") && loadparm.trouver(s.lp_snum_ok, "lp_snum_ok")
            && loadparm.trouver(s.lp_printable, "lp_printable")
            && loadparm.trouver(s.lp_restrict_anonymous, "lp_restrict_anonymous")
            && loadparm.trouver(s.loadparm_s3_global_substitution, "loadparm_s3_global_substitution")
            && loadparm.trouver(s.lp_path, "lp_path") && loadparm.trouver(s.dump_a_parameter, "dump_a_parameter")
            && hostconfig.trouver(s.lp_default_path, "lp_default_path")
            && util.trouver(s._talloc_stackframe, "_talloc_stackframe")
            && memoire.trouver(s._talloc_free, "_talloc_free"))
            return s;
        return std::nullopt;
    }();
    return smbconf ? &*smbconf : nullptr;
}

// Samba's calls take their temporary memory from a stack of frames that the caller sets.
class Cadre
{
public:
    explicit Cadre(const Smbconf &smbconf)
        : smbconf_(smbconf)
        , cadre_(smbconf._talloc_stackframe(__FILE__))
    { }
    ~Cadre() { smbconf_._talloc_free(cadre_, __FILE__); }
    Cadre(const Cadre &) = delete;
    Cadre &operator=(const Cadre &) = delete;
    TALLOC_CTX *get() const { return cadre_; }

private:
    const Smbconf &smbconf_;
    TALLOC_CTX *cadre_;
};

// A share parameter as the configuration writes it ("NTFS", "IPC"...).
std::string Parametre(const Smbconf &smbconf, int partage, const char *nom)
{
    char *texte = nullptr;
    std::size_t taille = 0;
    FILE *flux = open_memstream(&texte, &taille);
    if (!flux)
        return {};
    std::string copieNom(nom);
    smbconf.dump_a_parameter(partage, copieNom.data(), flux, false);
    std::fclose(flux);
    std::string valeur(texte ? texte : "", taille);
    std::free(texte);
    while (!valeur.empty() && (valeur.back() == '\n' || valeur.back() == ' '))
        valeur.pop_back();
    return valeur;
}

} // namespace

bool RefuseLesAnonymes()
{
    const Smbconf *smbconf = OuvrirSmbconf();
    return smbconf && smbconf->lp_restrict_anonymous() >= 2;
}

std::optional<std::string> CheminDuPartage(const std::string &nom)
{
    const Smbconf *smbconf = OuvrirSmbconf();
    if (!smbconf)
        return std::nullopt;
    const Cadre cadre(*smbconf);
    if (!smbconf->lp_load_with_registry_shares(smbconf->lp_default_path()))
        return std::nullopt;
    const int partage = smbconf->lp_servicenumber(nom.c_str());
    // As the server answers clients: an available share that is neither a printer nor IPC.
    if (partage < 0 || !smbconf->lp_snum_ok(partage) || smbconf->lp_printable(partage)
        || strcasecmp(Parametre(*smbconf, partage, "fstype").c_str(), "IPC") == 0)
        return std::nullopt;
    const char *chemin = smbconf->lp_path(cadre.get(), smbconf->loadparm_s3_global_substitution(), partage);
    if (!chemin || !*chemin)
        return std::nullopt;
    return std::string(chemin);
}

} // namespace configuration_samba
