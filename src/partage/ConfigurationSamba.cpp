#include "ConfigurationSamba.h"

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

// Samba's calls take their temporary memory from a stack of frames that the caller sets.
class Cadre
{
public:
    Cadre()
        : cadre_(_talloc_stackframe(__FILE__))
    { }
    ~Cadre() { talloc_free(cadre_); }
    Cadre(const Cadre &) = delete;
    Cadre &operator=(const Cadre &) = delete;
    TALLOC_CTX *get() const { return cadre_; }

private:
    TALLOC_CTX *cadre_;
};

// A share parameter as the configuration writes it ("NTFS", "IPC"...).
std::string Parametre(int partage, const char *nom)
{
    char *texte = nullptr;
    std::size_t taille = 0;
    FILE *flux = open_memstream(&texte, &taille);
    if (!flux)
        return {};
    std::string copieNom(nom);
    dump_a_parameter(partage, copieNom.data(), flux, false);
    std::fclose(flux);
    std::string valeur(texte ? texte : "", taille);
    std::free(texte);
    while (!valeur.empty() && (valeur.back() == '\n' || valeur.back() == ' '))
        valeur.pop_back();
    return valeur;
}

} // namespace

bool RefuseLesAnonymes() { return lp_restrict_anonymous() >= 2; }

std::optional<std::string> CheminDuPartage(const std::string &nom)
{
    const Cadre cadre;
    if (!lp_load_with_registry_shares(lp_default_path()))
        return std::nullopt;
    const int partage = lp_servicenumber(nom.c_str());
    // As the server answers clients: an available share that is neither a printer nor IPC.
    if (partage < 0 || !lp_snum_ok(partage) || lp_printable(partage)
        || strcasecmp(Parametre(partage, "fstype").c_str(), "IPC") == 0)
        return std::nullopt;
    const char *chemin = lp_path(cadre.get(), loadparm_s3_global_substitution(), partage);
    if (!chemin || !*chemin)
        return std::nullopt;
    return std::string(chemin);
}

} // namespace configuration_samba
