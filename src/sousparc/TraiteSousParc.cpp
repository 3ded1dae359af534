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

void JournaliserRefus(const std::string &nom, const std::string &fichier, std::size_t changements)
{
    Journaliser(Importance::Avertissement,
                "Sous-parc " + nom + " : Modeles.ini laissé inchangé, réponse Non à la confirmation ("
                    + std::to_string(changements)
                    + (changements == 1 ? " ligne non remplacée, " : " lignes non remplacées, ") + fichier + ")");
}

std::string TexteConfirmation(const std::string &nom)
{
    return "Le fichier \"Modeles.ini\" du sous-parc \"" + nom + "\" va être modifié.\nConfirmer ?";
}

// How many times a rewrite is made, from a new read each time, while its file is found
// changed by another program between the read and the write: a count, not a time, so that
// a writer that never stops ends in the write error and the run goes on.
constexpr int EssaisAuPlus = 4;

} // namespace

VerificationFinale TForm1::VerifierMarqueur(const std::shared_ptr<Reecriture> &r)
{
    // A rewrite that waited past its sous-parc's turn: a marker put there meanwhile keeps it
    // from taking its place. One look, relative to the sous-parc's folder that the write
    // holds (for a file reached through a link, from the share's).
    if (r->MarqueAccepte)
        return {};
    return [r](int dossier) {
        const Chemin &b = r->Bloque;
        const bool marque = dossier < 0
            ? FichierExiste(b)
            : FichierExiste(Chemin(b.complet(), b.partage(), b.debutPartage(), dossier, b.complet().rfind('/') + 1));
        return marque ? ErreurSousParcMarque : 0;
    };
}

namespace {

// The same path, reached from the share's folder (open for the whole run) rather than from
// the sous-parc's, which the listing closes as it moves on.
Chemin DepuisPartage(const Chemin &chemin)
{
    if (chemin.partage() < 0)
        return chemin;
    return Chemin(chemin.complet(), chemin.partage(), chemin.debutPartage(), chemin.partage(), chemin.debutPartage());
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
    // Whether other rewrites were put in place, with their messages, since the marker was
    // tested: a file on its own would have been read after them.
    bool attendu = false;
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
        attendu = true;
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

    const auto r = std::make_shared<Reecriture>();
    r->SousParc = NomSousParc;
    r->NomSousParc = nom();
    r->Fichier = TexteAffichable(FichierModeles.complet());
    r->Modeles = DepuisPartage(FichierModeles);
    r->Bloque = DepuisPartage(FichierBloque);
    r->Choix = choix;

    if (AvecConfirmation) {
        MessageDiffere question {TexteConfirmation(nom()),
                                 GenreMessage::Confirmation,
                                 Bouton::Oui | Bouton::Non | Bouton::Annuler,
                                 std::string(NomSousParc),
                                 std::nullopt,
                                 0,
                                 0};
        // Known to be Oui: the file is rewritten as if the question had been asked now.
        const bool differe = Differer(question);
        if (!differe) {
            attendu = attendu || !EcrituresEnAttente.empty();
            if (!ValiderEcritures())
                return false;
            // Marked while the rewrites read before it were put in place and their messages
            // shown: not asked about, and not written, as at a rewrite that waited (below).
            if (attendu && FichierExiste(FichierBloque))
                return SignalerErreurEcriture(Dialogue, NomSousParc, nom(), r->Fichier, ErreurSousParcMarque);
            attendu = false;
        }
        const bool demandee = !differe && !Dialogue.ReponseSansDemander(question.Boutons);
        const Bouton reponse
            = differe ? Bouton::Oui : Dialogue.Afficher(question.Texte, question.Genre, question.Boutons, NomSousParc);
        if (reponse == Bouton::Non) {
            JournaliserRefus(nom(), r->Fichier, changements);
            return true;
        }
        if (reponse != Bouton::Oui)
            return false;
        if (demandee) {
            // The operator judged the file as read: one changed while the question was on
            // screen is not written, whatever changed (run again from its new content).
            if (FichierChangeDepuisLecture(FichierModeles, lu, lignes.contenuOriginal()))
                return SignalerErreurEcriture(Dialogue, NomSousParc, nom(), r->Fichier, ErreurModifieDepuisLecture);
            r->Confirme = true;
            if (!lignes.enFlux())
                r->LignesConfirmees = lignes.lignesRemplacees();
            // The marker is not tested again for what came while its own question waited.
            r->MarqueAccepte = FichierExiste(FichierBloque);
        }
    }

    // The original bytes are saved outside the share first: a file that could not be
    // saved is not written.
    if (!SauvegardeExecution)
        SauvegardeExecution.emplace(CheminPartage);
    ConservationSousParc conservation(*SauvegardeExecution, NomSousParc, FichierModeles.complet(), lignes);
    const NouveauContenu nouveau = ContenuDe(lignes);

    if (LotEcritures) {
        auto preparation = LotRemplacements::Preparation::Echec;
        SansException([&] {
            // Put in place later, behind the files read after it: its marker is looked at
            // again then.
            preparation = LotEcritures->preparer(FichierModeles, lu, lignes.contenuOriginal(), nouveau, conservation,
                                                 VerifierMarqueur(r));
            return true;
        });
        if (preparation == LotRemplacements::Preparation::EnAttente) {
            // It takes with it what was read since the rewrite before it.
            EcrituresEnAttente.push_back(
                {NomSousParc, nom(), r->Fichier, FichiersEnSuspens, ChangementsEnSuspens, changements, {}, r});
            FichiersEnSuspens = 0;
            ChangementsEnSuspens = 0;
            return !LotEcritures->plein() || ValiderEcritures(true);
        }
        if (preparation == LotRemplacements::Preparation::Echec) {
            const int code = DerniereErreur();
            if (conservation.conserve())
                SauvegardeExecution->oublierDernier(); // the file was left as it was
            return ValiderEcritures() && ApresEchec(*r, changements, code);
        }
        // On its own, once what waits is in place.
        attendu = attendu || !EcrituresEnAttente.empty();
        if (!ValiderEcritures())
            return false;
    }

    const bool ecrit = SansException([&] {
        return RemplacerFichier(FichierModeles, lu, lignes.contenuOriginal(), nouveau, &conservation,
                                attendu ? VerifierMarqueur(r) : VerificationFinale {});
    });
    if (!ecrit) {
        const int code = DerniereErreur();
        if (conservation.conserve())
            SauvegardeExecution->oublierPremier(); // the file was left as it was
        return ApresEchec(*r, changements, code);
    }
    SauvegardeExecution->garderPremier();
    ++NbFichiersModifies;
    JournaliserReecriture(nom(), r->Fichier, changements);
    return true;
} catch (...) {
    // Only showing a message is left outside the guarded steps: if even that fails, the
    // run stops here and ends with its summary, as after Annuler.
    return false;
}

bool TForm1::ApresEchec(Reecriture &r, std::size_t lignes, int code)
{
    for (int essai = 2; code == ErreurModifieDepuisLecture && essai <= EssaisAuPlus; ++essai) {
        // The whole step again, as if the sous-parc came now: its marker, its read, its lines,
        // counted once (as they now are) whatever the number of tries.
        if (!r.MarqueAccepte && FichierExiste(r.Bloque)) {
            code = ErreurSousParcMarque;
            break;
        }
        ListeLignes relues;
        FichierLu lu;
        Lecture lecture = Lecture::Echec;
        if (!SansException([&] {
                lecture = LireFichierPresent(r.Modeles, relues, lu, LotEcritures.get(), r.Choix);
                return true;
            }))
            lecture = Lecture::Echec;
        if (lecture != Lecture::Lu) {
            // Gone, unreadable, or waiting by another name to be rewritten: that is why it
            // cannot be written now.
            code = lecture == Lecture::Absent   ? ENOENT
                : lecture == Lecture::EnAttente ? ErreurModifieDepuisLecture
                                                : DerniereErreur();
            break;
        }
        const std::size_t maintenant = relues.remplacees();
        NbChangements += std::int32_t(maintenant) - std::int32_t(lignes);
        lignes = maintenant;
        if (maintenant == 0)
            return true; // nothing left to replace: nothing to write
        // The operator's Oui covers the same change only: the same lines replaced, whatever
        // the other program changed elsewhere. Any other is asked again.
        if (r.Confirme
            && (relues.enFlux() || !r.LignesConfirmees || relues.lignesRemplacees() != *r.LignesConfirmees)) {
            const Bouton reponse = Dialogue.Afficher(TexteConfirmation(r.NomSousParc), GenreMessage::Confirmation,
                                                     Bouton::Oui | Bouton::Non | Bouton::Annuler, r.SousParc);
            if (reponse == Bouton::Non) {
                JournaliserRefus(r.NomSousParc, r.Fichier, maintenant);
                return true;
            }
            if (reponse != Bouton::Oui)
                return false;
            if (relues.enFlux())
                r.LignesConfirmees.reset();
            else
                r.LignesConfirmees = relues.lignesRemplacees();
        }
        if (!SauvegardeExecution)
            SauvegardeExecution.emplace(CheminPartage);
        ConservationSousParc conservation(*SauvegardeExecution, r.SousParc, r.Modeles.complet(), relues);
        const NouveauContenu nouveau = ContenuDe(relues);
        // On its own and at once: its marker was just looked at.
        if (SansException(
                [&] { return RemplacerFichier(r.Modeles, lu, relues.contenuOriginal(), nouveau, &conservation); })) {
            // Behind it, others may wait: its saved copy is the newest.
            SauvegardeExecution->garderDernier();
            ++NbFichiersModifies;
            JournaliserReecriture(r.NomSousParc, r.Fichier, maintenant);
            return true;
        }
        code = DerniereErreur();
        if (conservation.conserve())
            SauvegardeExecution->oublierDernier(); // the file was left as it was
    }
    return SignalerErreurEcriture(Dialogue, r.SousParc, r.NomSousParc, r.Fichier, code);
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
            if (!ecrit && !ApresEchec(*e.Reprise, e.Lignes, DerniereErreur()))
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
