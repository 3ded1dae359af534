#include "app/TForm1.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/Journal.h"
#include "plateforme/ListeLignes.h"
#include "plateforme/Message.h"
#include "plateforme/TexteAffichable.h"

#include <QCheckBox>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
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
    // Built only for the messages: most sous-parcs show none.
    const auto nom = [&] { return TexteAffichable(NomSousParc); };

    if (FichierExiste(FichierBloque)) {
        Journaliser(Importance::Avertissement, "Sous-parc " + nom() + " ignoré : Modeles.ini actuellement utilisé");
        return ContinuerSiOui("Le fichier Modeles.ini du sous-parc " + nom()
                                  + " est actuellement utilisé. Il sera ignoré.\nContinuer ?",
                              GenreMessage::Avertissement);
    }

    // The one look at the name tells both whether there is a file and what it holds.
    ListeLignes lignes;
    FichierLu lu;
    std::size_t changements = 0;
    // Nothing runs while the lines are visited: the switch is the same for each of them.
    const bool remplacer = CheckBoxLocalAppData->isChecked();
    Lecture lecture = Lecture::Echec;
    const bool sansException = SansException([&] {
        lecture = LireFichierPresent(FichierModeles, lignes, lu);
        if (lecture == Lecture::Lu && remplacer) {
            changements = lignes.remplacerLignes([](std::string_view ligne) -> std::optional<TexteFixe> {
                if (EgalSansCasseAscii(ligne, LigneCherchee))
                    return LigneRemplacante;
                return std::nullopt;
            });
        }
        return true;
    });
    if (!sansException)
        lecture = Lecture::Echec;
    if (lecture == Lecture::Absent) {
        Journaliser(Importance::Avertissement, "Sous-parc " + nom() + " : Modeles.ini n'existe pas encore");
        return ContinuerSiOui("Le fichier Modeles.ini du sous-parc " + nom() + " n'existe pas encore.\nContinuer ?",
                              GenreMessage::Avertissement);
    }
    if (lecture == Lecture::Echec) {
        const std::string systeme = TexteErreurSysteme(DerniereErreur());
        Journaliser(Importance::Erreur,
                    "Erreur en lisant le fichier Modeles.ini du sous-parc " + nom() + " : " + systeme + " ("
                        + TexteAffichable(FichierModeles.complet()) + ")");
        return ContinuerSiOui("Erreur en lisant le fichier Modeles.ini du sous-parc " + nom() + "\n" + systeme
                                  + "\nContinuer ?",
                              GenreMessage::Erreur);
    }

    ++NbFichiers;
    NbChangements += std::int32_t(changements);
    if (changements == 0)
        return true;

    if (AvecConfirmation) {
        const Bouton reponse
            = AfficherMessage("Le fichier \"Modeles.ini\" du sous-parc \"" + nom() + "\" va être modifié.\nConfirmer ?",
                              GenreMessage::Confirmation, Bouton::Oui | Bouton::Non | Bouton::Annuler);
        if (reponse == Bouton::Non)
            return true;
        if (reponse != Bouton::Oui)
            return false;
    }

    // The original bytes are saved outside the share first: a file that could not be
    // saved is not written.
    const std::string affiche = TexteAffichable(FichierModeles.complet());
    bool sauvegarde = false;
    const bool ecrit = SansException([&] {
        if (!SauvegardeExecution)
            SauvegardeExecution.emplace();
        sauvegarde = SauvegardeExecution->sauvegarder(NomSousParc, FichierModeles.complet(), lignes);
        return sauvegarde && EcrireFichier(FichierModeles, lu, lignes);
    });
    if (!ecrit) {
        const std::string systeme = TexteErreurSysteme(DerniereErreur());
        if (sauvegarde)
            SauvegardeExecution->oublierDernier(); // the file was left as it was
        Journaliser(Importance::Erreur,
                    "Erreur en écrivant le fichier Modeles.ini du sous-parc " + nom() + " : " + systeme + " (" + affiche
                        + ")");
        return ContinuerSiOui("Erreur en écrivant le fichier Modeles.ini du sous-parc " + nom() + "\n" + systeme
                                  + "\nContinuer ?",
                              GenreMessage::Erreur);
    }
    ++NbFichiersModifies;
    Journaliser(Importance::Changement,
                "Modeles.ini réécrit : sous-parc " + nom() + ", " + std::to_string(changements)
                    + (changements == 1 ? " ligne remplacée (" : " lignes remplacées (") + affiche + ")");
    return true;
} catch (...) {
    // Only showing a message is left outside the guarded steps: if even that fails, the
    // run stops here and ends with its summary, as after Annuler.
    return false;
}
