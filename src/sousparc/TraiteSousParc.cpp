#include "app/TForm1.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/ListeLignes.h"
#include "plateforme/Message.h"
#include "plateforme/TexteAffichable.h"

#include <QCheckBox>

#include <string_view>

using namespace plateforme;

namespace {

constexpr std::string_view LigneCherchee = "LocAppData";
constexpr std::string_view LigneRemplacante = "SynLocAppData";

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

} // namespace

bool TForm1::TraiteSousParc(const std::string &NomSousParc, const Chemin &FichierModeles, const Chemin &FichierBloque,
                            bool AvecConfirmation)
{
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
    if (!LireFichier(FichierModeles, lignes, lu)) {
        return ContinuerSiOui("Erreur en lisant le fichier Modeles.ini du sous-parc " + nom + "\n"
                                  + TexteErreurSysteme(DerniereErreur()) + "\nContinuer ?",
                              GenreMessage::Erreur);
    }

    ++NbFichiers;
    bool modifie = false;
    lignes.parcourir([&](std::size_t i, std::string_view ligne) {
        if (CheckBoxLocalAppData->isChecked() && EgalSansCasseAscii(ligne, LigneCherchee)) {
            lignes.remplacer(i, LigneRemplacante);
            ++NbChangements;
            modifie = true;
        }
    });
    if (!modifie)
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

    if (!EcrireFichier(FichierModeles, lu, lignes)) {
        return ContinuerSiOui("Erreur en écrivant le fichier Modeles.ini du sous-parc " + nom + "\n"
                                  + TexteErreurSysteme(DerniereErreur()) + "\nContinuer ?",
                              GenreMessage::Erreur);
    }
    ++NbFichiersModifies;
    return true;
}
