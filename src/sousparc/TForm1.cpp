#include "sousparc/TForm1.h"

#include "plateforme/Capacites.h"
#include "plateforme/commun/TexteAffichable.h"

TForm1::TForm1(const Controles &controles)
    : CheckBoxConfirme(controles.CheckBoxConfirme)
    , CheckBoxLocalAppData(controles.CheckBoxLocalAppData)
    , StatusBar1(controles.StatusBar1)
    , Dialogue(controles.Dialogue)
    , Suivi(controles.Suivi)
    , Partage(controles.Partage)
    , Fenetre(controles.Fenetre)
{
    FormCreate();
}

void TForm1::FormCreate()
{
    const ReponsePartage reponse = Partage.Chercher();
    CheminPartage = reponse.chemin;
    // The server took too long: the folder stays empty, and Ok says it was not found.
    StatusBar1.Afficher(reponse.delaiDepasse ? std::string("Dossier TALVINOR : délai de recherche dépassé")
                                             : "Dossier TALVINOR : " + plateforme::TexteAffichable(CheminPartage));
    // Said once here rather than found again at every file it keeps from being rewritten.
    const std::string manque = plateforme::ManqueDuCompte(plateforme::ReleverCapacites());
    if (!manque.empty())
        StatusBar1.AfficherManque(manque);
}

void TForm1::ButtonAnnulerClick() { Fenetre.Fermer(); }
