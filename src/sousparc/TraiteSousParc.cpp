#include "app/TForm1.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/ListeLignes.h"
#include "plateforme/Message.h"
#include "plateforme/TexteAffichable.h"

#include <QCheckBox>

#include <cerrno>
#include <new>
#include <optional>
#include <string_view>

using namespace plateforme;

namespace {

constexpr std::string_view LigneCherchee = "LocAppData";
constexpr TexteFixe LigneRemplacante {"SynLocAppData"};

bool EgalSansCasseAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto minuscule = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); };
        if (minuscule(a[i]) != minuscule(b[i]))
            return false;
    }
    return true;
}

bool ContinuerSiOui(std::string_view texte, GenreMessage genre)
{
    return AfficherMessage(texte, genre, Bouton::Oui | Bouton::Annuler) == Bouton::Oui;
}

// Runs one step of the rewrite (the read, the write) so that nothing it throws escapes the
// run: a failure is a failure of that step, reported with its system text like any other
// (running out of memory with ENOMEM's).
template <typename Etape>
bool SansException(Etape &&etape)
{
    try {
        return etape();
    } catch (const std::bad_alloc &) {
        return Echouer(ENOMEM);
    } catch (...) {
        return Echouer(EIO);
    }
}

} // namespace

bool TForm1::TraiteSousParc(const std::string &NomSousParc, const Chemin &FichierModeles, const Chemin &FichierBloque,
                            bool AvecConfirmation)
try {
    const std::string nom = TexteAffichable(NomSousParc);

    if (FichierExiste(FichierBloque)) {
        return ContinuerSiOui("Le fichier Modeles.ini du sous-parc " + nom
                                  + " est actuellement utilisé. Il sera ignoré.\nContinuer ?",
                              GenreMessage::Avertissement);
    }
    if (!FichierExiste(FichierModeles)) {
        return ContinuerSiOui("Le fichier Modeles.ini du sous-parc " + nom + " n'existe pas encore.\nContinuer ?",
                              GenreMessage::Avertissement);
    }

    ListeLignes lignes;
    FichierLu lu;
    std::size_t changements = 0;
    const bool luSansErreur = SansException([&] {
        if (!LireFichier(FichierModeles, lignes, lu))
            return false;
        changements = lignes.remplacerLignes([&](std::string_view ligne) -> std::optional<TexteFixe> {
            if (CheckBoxLocalAppData->isChecked() && EgalSansCasseAscii(ligne, LigneCherchee))
                return LigneRemplacante;
            return std::nullopt;
        });
        return true;
    });
    if (!luSansErreur) {
        return ContinuerSiOui("Erreur en lisant le fichier Modeles.ini du sous-parc " + nom + "\n"
                                  + TexteErreurSysteme(DerniereErreur()) + "\nContinuer ?",
                              GenreMessage::Erreur);
    }

    ++NbFichiers;
    NbChangements += std::int32_t(changements);
    if (changements == 0)
        return true;

    if (AvecConfirmation) {
        const Bouton reponse
            = AfficherMessage("Le fichier \"Modeles.ini\" du sous-parc \"" + nom + "\" va être modifié.\nConfirmer ?",
                              GenreMessage::Confirmation, Bouton::Oui | Bouton::Non | Bouton::Annuler);
        if (reponse == Bouton::Non)
            return true;
        if (reponse != Bouton::Oui)
            return false;
    }

    if (!SansException([&] { return EcrireFichier(FichierModeles, lu, lignes); })) {
        return ContinuerSiOui("Erreur en écrivant le fichier Modeles.ini du sous-parc " + nom + "\n"
                                  + TexteErreurSysteme(DerniereErreur()) + "\nContinuer ?",
                              GenreMessage::Erreur);
    }
    ++NbFichiersModifies;
    return true;
} catch (...) {
    // Only showing a message is left outside the guarded steps: if even that fails, the
    // run stops here and ends with its summary, as after Annuler.
    return false;
}
