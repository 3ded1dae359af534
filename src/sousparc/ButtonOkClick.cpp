#include "app/TForm1.h"

#include "EstPointOuPointPoint.h"
#include "plateforme/CurseurAttente.h"
#include "plateforme/Erreurs.h"
#include "plateforme/ListageDossier.h"
#include "plateforme/Message.h"

#include <QCheckBox>

#include <string>

using namespace plateforme;

void TForm1::ButtonOkClick()
{
    if (CheminPartage.empty()) {
        AfficherMessage("Dossier TALVINOR non trouvé.", GenreMessage::Erreur, Bouton::Ok);
        return;
    }

    const CurseurAttente attente;
    NbFichiers = 0;
    NbFichiersModifies = 0;
    NbChangements = 0;

    ListageDossier listage;
    if (!listage.ouvrir(CheminPartage)) {
        AfficherMessage("Dossier TALVINOR non accessible.\n" + TexteErreurSysteme(DerniereErreur()),
                        GenreMessage::Erreur, Bouton::Ok);
        return;
    }

    constexpr std::uint32_t exclus = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT;
    while (listage.suivant()) {
        const EntreeDossier &entree = listage.entree();
        if (!(entree.attributs & FILE_ATTRIBUTE_DIRECTORY) || (entree.attributs & exclus)
            || EstPointOuPointPoint(entree.nom))
            continue;

        // Both paths are reached relative to the sous-parc's open folder, and never lead
        // out of the share's.
        const std::string dossier = CheminPartage + "/" + entree.nom + "/";
        const std::size_t debutPartage = CheminPartage.size() + 1;
        const Chemin FichierBloque(dossier + "Bloque.tmp", listage.descripteur(), debutPartage, entree.dossier,
                                   dossier.size());
        const bool AvecConfirmation = CheckBoxConfirme->isChecked();
        const Chemin FichierModeles(dossier + "Modeles.ini", listage.descripteur(), debutPartage, entree.dossier,
                                    dossier.size());

        if (!TraiteSousParc(entree.nom, FichierModeles, FichierBloque, AvecConfirmation))
            break;
    }
    listage.fermer();

    AfficherMessage("Nombre total de fichiers Modeles.ini : " + std::to_string(NbFichiers) + "\n"
                        + "Nombre de fichiers Modeles.ini modifiés : " + std::to_string(NbFichiersModifies) + "\n"
                        + "Nombre total de changements : " + std::to_string(NbChangements),
                    GenreMessage::Information, Bouton::Ok);
}
