#include "sousparc/TForm1.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/Journal.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/Message.h"
#include "plateforme/commun/ListeLignes.h"
#include "plateforme/commun/TexteAffichable.h"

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

bool ContinuerSiOui(DialogueMessages &dialogue, std::string_view texte, GenreMessage genre, std::string_view sousParc)
{
    return dialogue.Afficher(texte, genre, Bouton::Oui | Bouton::Annuler, sousParc) == Bouton::Oui;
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

// The saved originals of one sous-parc's file, for the write that replaces it.
class ConservationSousParc : public Conservation
{
public:
    ConservationSousParc(Sauvegarde &sauvegarde, std::string_view sousParc, const std::string &chemin,
                         const ListeLignes &lignes)
        : sauvegarde_(sauvegarde)
        , sousParc_(sousParc)
        , chemin_(chemin)
        , lignes_(lignes)
    { }

    bool conserver(int original, const Empreintes &empreintes) override
    {
        conserve_ = sauvegarde_.conserver(sousParc_, chemin_, lignes_, original, empreintes);
        return conserve_;
    }
    bool commencerCopie(int original) override { return sauvegarde_.commencerCopie(original, lignes_.taille()); }
    void abandonnerCopie() override { sauvegarde_.abandonnerCopie(); }
    bool rendreDurable() override { return sauvegarde_.rendreDurable(); }

    bool conserve() const { return conserve_; }

private:
    Sauvegarde &sauvegarde_;
    std::string_view sousParc_;
    const std::string &chemin_;
    const ListeLignes &lignes_;
    bool conserve_ = false;
};

// The write error of a sous-parc, in the record and on screen; true to go on.
bool SignalerErreurEcriture(DialogueMessages &dialogue, std::string_view sousParc, const std::string &nom,
                            const std::string &fichier, int code)
{
    const std::string systeme = TexteErreurSysteme(code);
    Journaliser(Importance::Erreur,
                "Erreur en écrivant le fichier Modeles.ini du sous-parc " + nom + " : " + systeme + " (" + fichier
                    + ")");
    return ContinuerSiOui(
        dialogue, "Erreur en écrivant le fichier Modeles.ini du sous-parc " + nom + "\n" + systeme + "\nContinuer ?",
        GenreMessage::Erreur, sousParc);
}

void JournaliserReecriture(const std::string &nom, const std::string &fichier, std::size_t changements)
{
    Journaliser(Importance::Changement,
                "Modeles.ini réécrit : sous-parc " + nom + ", " + std::to_string(changements)
                    + (changements == 1 ? " ligne remplacée (" : " lignes remplacées (") + fichier + ")");
}

} // namespace

bool TForm1::TraiteSousParc(const std::string &NomSousParc, const Chemin &FichierModeles, const Chemin &FichierBloque,
                            bool AvecConfirmation)
try {
    // Built only for the messages: most sous-parcs show none.
    const auto nom = [&] { return TexteAffichable(NomSousParc); };

    // Rewrites that have waited long enough go on first: their guards keep others out.
    if (LotEcritures && LotEcritures->plein() && !ValiderEcritures(true))
        return false;

    // Every message below comes once what was read before it is settled, in order.
    if (FichierExiste(FichierBloque))
        return Signaler(Importance::Avertissement, "Sous-parc " + nom() + " ignoré : Modeles.ini actuellement utilisé",
                        "Le fichier Modeles.ini du sous-parc " + nom()
                            + " est actuellement utilisé. Il sera ignoré.\nContinuer ?",
                        GenreMessage::Avertissement, NomSousParc);

    // The one look at the name tells both whether there is a file and what it holds.
    ListeLignes lignes;
    FichierLu lu;
    std::size_t changements = 0;
    // Nothing runs while the lines are visited: the switch is the same for each of them.
    static const ChoixLignes remplacerLocAppData = [](std::string_view ligne) -> std::optional<TexteFixe> {
        if (EgalSansCasseAscii(ligne, LigneCherchee))
            return LigneRemplacante;
        return std::nullopt;
    };
    const ChoixLignes *choix = CheckBoxLocalAppData.Checked() ? &remplacerLocAppData : nullptr;
    Lecture lecture = Lecture::Echec;
    for (;;) {
        const bool sansException = SansException([&] {
            lecture = LireFichierPresent(FichierModeles, lignes, lu, LotEcritures.get(), choix);
            if (lecture == Lecture::Lu)
                changements = lignes.remplacees();
            return true;
        });
        if (!sansException)
            lecture = Lecture::Echec;
        if (lecture != Lecture::EnAttente)
            break;
        // This very file, by another name, waits to be rewritten: that comes first.
        if (!ValiderEcritures())
            return false;
    }
    if (lecture == Lecture::Absent)
        return Signaler(Importance::Avertissement, "Sous-parc " + nom() + " : Modeles.ini n'existe pas encore",
                        "Le fichier Modeles.ini du sous-parc " + nom() + " n'existe pas encore.\nContinuer ?",
                        GenreMessage::Avertissement, NomSousParc);
    if (lecture == Lecture::Echec) {
        const std::string systeme = TexteErreurSysteme(DerniereErreur());
        return Signaler(Importance::Erreur,
                        "Erreur en lisant le fichier Modeles.ini du sous-parc " + nom() + " : " + systeme + " ("
                            + TexteAffichable(FichierModeles.complet()) + ")",
                        "Erreur en lisant le fichier Modeles.ini du sous-parc " + nom() + "\n" + systeme
                            + "\nContinuer ?",
                        GenreMessage::Erreur, NomSousParc);
    }

    // Behind a waiting rewrite, it counts once that is in place.
    if (EcrituresEnAttente.empty()) {
        ++NbFichiers;
        NbChangements += std::int32_t(changements);
    } else {
        ++FichiersEnSuspens;
        ChangementsEnSuspens += std::int32_t(changements);
    }
    if (changements == 0)
        return true;

    if (AvecConfirmation) {
        MessageDiffere question {"Le fichier \"Modeles.ini\" du sous-parc \"" + nom()
                                     + "\" va être modifié.\nConfirmer ?",
                                 GenreMessage::Confirmation,
                                 Bouton::Oui | Bouton::Non | Bouton::Annuler,
                                 std::string(NomSousParc),
                                 std::nullopt,
                                 0,
                                 0};
        // Known to be Oui: the file is rewritten as if the question had been asked now.
        const bool differe = Differer(question);
        if (!differe && !ValiderEcritures())
            return false;
        const Bouton reponse
            = differe ? Bouton::Oui : Dialogue.Afficher(question.Texte, question.Genre, question.Boutons, NomSousParc);
        if (reponse == Bouton::Non) {
            Journaliser(Importance::Avertissement,
                        "Sous-parc " + nom() + " : Modeles.ini laissé inchangé, réponse Non à la confirmation ("
                            + std::to_string(changements)
                            + (changements == 1 ? " ligne non remplacée, " : " lignes non remplacées, ")
                            + TexteAffichable(FichierModeles.complet()) + ")");
            return true;
        }
        if (reponse != Bouton::Oui)
            return false;
    }

    // The original bytes are saved outside the share first: a file that could not be
    // saved is not written.
    const std::string affiche = TexteAffichable(FichierModeles.complet());
    if (!SauvegardeExecution)
        SauvegardeExecution.emplace(CheminPartage);
    ConservationSousParc conservation(*SauvegardeExecution, NomSousParc, FichierModeles.complet(), lignes);
    const NouveauContenu nouveau = ContenuDe(lignes);

    if (LotEcritures) {
        auto preparation = LotRemplacements::Preparation::Echec;
        SansException([&] {
            preparation = LotEcritures->preparer(FichierModeles, lu, lignes.contenuOriginal(), nouveau, conservation);
            return true;
        });
        if (preparation == LotRemplacements::Preparation::EnAttente) {
            // It takes with it what was read since the rewrite before it.
            EcrituresEnAttente.push_back(
                {NomSousParc, nom(), affiche, FichiersEnSuspens, ChangementsEnSuspens, changements, {}});
            FichiersEnSuspens = 0;
            ChangementsEnSuspens = 0;
            return !LotEcritures->plein() || ValiderEcritures(true);
        }
        if (preparation == LotRemplacements::Preparation::Echec) {
            const int code = DerniereErreur();
            if (conservation.conserve())
                SauvegardeExecution->oublierDernier(); // the file was left as it was
            return ValiderEcritures() && SignalerErreurEcriture(Dialogue, NomSousParc, nom(), affiche, code);
        }
        // On its own, once what waits is in place.
        if (!ValiderEcritures())
            return false;
    }

    const bool ecrit = SansException(
        [&] { return RemplacerFichier(FichierModeles, lu, lignes.contenuOriginal(), nouveau, &conservation); });
    if (!ecrit) {
        const int code = DerniereErreur();
        if (conservation.conserve())
            SauvegardeExecution->oublierPremier(); // the file was left as it was
        return SignalerErreurEcriture(Dialogue, NomSousParc, nom(), affiche, code);
    }
    SauvegardeExecution->garderPremier();
    ++NbFichiersModifies;
    JournaliserReecriture(nom(), affiche, changements);
    return true;
} catch (...) {
    // Only showing a message is left outside the guarded steps: if even that fails, the
    // run stops here and ends with its summary, as after Annuler.
    return false;
}

bool TForm1::Signaler(Importance Importance, std::string Journal, std::string Texte, GenreMessage Genre,
                      std::string_view SousParc)
{
    MessageDiffere message {std::move(Texte),
                            Genre,
                            Bouton::Oui | Bouton::Annuler,
                            std::string(SousParc),
                            std::pair(Importance, std::move(Journal)),
                            0,
                            0};
    if (Differer(message))
        return true;
    return ValiderEcritures() && Montrer(message);
}

bool TForm1::Montrer(const MessageDiffere &message)
{
    if (message.Journal)
        Journaliser(message.Journal->first, message.Journal->second);
    return Dialogue.Afficher(message.Texte, message.Genre, message.Boutons, message.SousParc) == Bouton::Oui;
}

bool TForm1::Differer(MessageDiffere &message)
{
    // Nobody waits for it: the rewrites read after it go on sharing the batch's flush,
    // where showing it now would put in place, with a flush of their own, those before it.
    if (EcrituresEnAttente.empty() || Dialogue.ReponseSansDemander(message.Boutons) != Bouton::Oui)
        return false;
    message.Fichiers = FichiersEnSuspens;
    message.Changements = ChangementsEnSuspens;
    FichiersEnSuspens = 0;
    ChangementsEnSuspens = 0;
    EcrituresEnAttente.back().Ensuite.push_back(std::move(message));
    return true;
}

bool TForm1::ValiderEcritures(bool EnFond)
{
    if (EcrituresEnAttente.empty())
        return true;
    const LotRemplacements::Conserve conserve {
        [this] { return SauvegardeExecution->aFlusher(); },
        [this](const std::vector<int> &codes) { return SauvegardeExecution->vidageFait(codes); },
        [this] { return SauvegardeExecution->premierDurable(); },
    };
    const auto apres = [this](bool ecrit) {
        const EcritureEnAttente e = std::move(EcrituresEnAttente.front());
        EcrituresEnAttente.pop_front();
        NbFichiers += e.Fichiers;
        NbChangements += e.Changements;
        if (ecrit) {
            SauvegardeExecution->garderPremier();
            ++NbFichiersModifies;
        } else {
            const int code = DerniereErreur();
            SauvegardeExecution->oublierPremier(); // the file was left as it was
            DefinirDerniereErreur(code);
        }
        try {
            if (!ecrit && !SignalerErreurEcriture(Dialogue, e.SousParc, e.NomSousParc, e.Fichier, DerniereErreur()))
                return false;
            if (ecrit)
                JournaliserReecriture(e.NomSousParc, e.Fichier, e.Lignes);
            // The messages that waited behind it, at their turn. Their answer was known to be
            // Oui; any other stops the run there, what came after them left as it was.
            for (const MessageDiffere &m : e.Ensuite) {
                NbFichiers += m.Fichiers;
                NbChangements += m.Changements;
                if (!Montrer(m))
                    return false;
            }
            return true;
        } catch (...) {
            return false; // as in TraiteSousParc: the run stops
        }
    };
    const bool continuer = EnFond ? LotEcritures->avancer(conserve, apres) : LotEcritures->valider(conserve, apres);
    // Those still waiting, and what was read after them, count once they are in place.
    if (continuer && EnFond)
        return true;
    EcrituresEnAttente.clear();
    if (continuer) {
        NbFichiers += FichiersEnSuspens;
        NbChangements += ChangementsEnSuspens;
    } else {
        SauvegardeExecution->oublierEnAttente();
    }
    FichiersEnSuspens = 0;
    ChangementsEnSuspens = 0;
    return continuer;
}
