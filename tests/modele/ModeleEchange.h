#pragma once

// A model of how a Modeles.ini is replaced by an exchange of names (docs/rewrite.md), and
// of the programs that write it meanwhile, explored exhaustively: every interleaving of
// the tool's steps and theirs, each step atomic, every state met once.
//
// What it models is the kernel's semantics the protocol relies on, as the protocol sees
// them, not the kernel:
// - a name leads to one inode; the exchange of two names is one step; a name looked up
//   (O_PATH) gives a descriptor that no lease sees and that a scan of /proc/*/fd shows;
// - a write lease is granted only when no other process has the inode open, or is in the
//   middle of opening it; any open of a leased inode, but an O_PATH one, breaks it: the
//   holder is told (a break is pending, which it can see), a non-blocking open fails with
//   EWOULDBLOCK, a blocking one waits, with no descriptor yet, until the lease goes; the
//   kernel removes a broken lease after its time, which the model lets happen at any step;
// - a stream write (setxattr through an O_PATH descriptor) breaks no lease;
// - a killed process's descriptors and lease go with it.
// Durations bound nothing here: a hold that ends after some time may end at any step.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace modele {

// The two files: the one that was read, at Modeles.ini at first, and the new content,
// written beforehand under our hidden name (.~Modeles.ini.modeles-ini).
enum Inode : std::uint8_t { Aucun, Ancien, Nouveau };

enum class Protocole : std::uint8_t {
    // The old file's name removed just after the exchange, its descriptor held under our
    // lease until the first break notice or the hold's end (Quarantaine).
    Ancien,
    // The old file keeps our hidden name and our lease until nobody else holds it, then is
    // compared with what was read: the same, its name goes; different, it is kept and the
    // sous-parc reported. A killed run's old file is settled so by the next run.
    Nouveau,
};

// What the new protocol waits for before it compares the old file.
enum class Tenue : std::uint8_t {
    // No other process holds a descriptor of it (/proc/*/fd, O_PATH ones included).
    Descripteurs,
    // That, and our lease on it whole: taken again if it was broken or has gone, which the
    // kernel refuses while anyone has it open or is opening it. Held through every break
    // notice: an open that waits on it waits for the kernel's lease-break time.
    DescripteursEtBail,
    // The same, but the lease let go at once at a break notice, so that nobody waits on it,
    // and taken again before the old file is compared.
    LacherALaRupture,
};

// When the old protocol's hold ends without a break notice.
enum class FinDeGarde : std::uint8_t {
    Quelconque, // at any step: a duration bounds nothing
    ApresLesAutres, // only once every other program is done: a hold longer than any of their gaps
};

// When the tool may be killed (once).
enum class Arret : std::uint8_t {
    Jamais,
    AvantChaquePas, // before any of its steps
    PendantLaGarde, // while it holds the old file after the exchange
};

enum class Genre : std::uint8_t {
    ClientSmb, // smbd's open for a client: look-up (O_PATH), reopen without waiting, write
    FluxSmb, // smbd's stream write: look-up, setxattr through the O_PATH descriptor
    EcrivainLocal, // a local program: opens the name (waiting on a lease), appends
};

struct Configuration
{
    Protocole protocole = Protocole::Nouveau;
    Tenue tenue = Tenue::DescripteursEtBail;
    FinDeGarde finDeGarde = FinDeGarde::Quelconque;
    Arret arret = Arret::AvantChaquePas;
    int reprises = 1; // how many times a busy file is tried again
    std::vector<Genre> autres;
};

constexpr std::size_t AutresAuPlus = 4;

// Where the tool is.
enum class Pas : std::uint8_t {
    Garder, // takes the write lease on the file at the name
    ComparerOctets, // its bytes against those read; its streams given again to the new file
    Verifier, // the lease whole and the name still the file read
    Echanger, // renameat2(RENAME_EXCHANGE)
    VerifierApres, // old protocol: the lease whole again and granted again, else exchanged back
    Laisser, // old protocol: the old file's name removed, its descriptor held
    Quarantaine, // old protocol: held until a break notice or the hold's end
    Tenir, // new protocol: waits until nobody holds the old file
    Comparer, // new protocol: the old file's bytes and streams against what was read
    RetirerNom, // new protocol: the old file unchanged, its name removed
    Lacher, // lease and descriptor let go
    Tue, // killed; the next run starts
    Fin,
};

enum class PasAutre : std::uint8_t { Debut, Rouvrir, Attendre, Ecrire, Acquitter, Fermer, Fini };

enum class Rapport : std::uint8_t { Rien, Ecrit, Echec };

// What a state where everyone is done can lose.
enum class Defaut : std::uint8_t {
    EcritureDansAncien, // an acknowledged write left in the old file, neither at Modeles.ini nor kept and reported
    EcritureDansNouveau, // the same in our new file, no longer at Modeles.ini
    EcritureEffacee, // an acknowledged write in no file at all (a stream written over)
    EcritFaux, // the tool said written, and its content is not at Modeles.ini
    EchecFaux, // the tool said it failed, and Modeles.ini is no longer the file read
};
constexpr std::size_t NombreDefauts = 5;

inline const char *Decrire(Defaut d)
{
    switch (d) {
    case Defaut::EcritureDansAncien:
        return "une écriture acquittée est restée dans l'ancien fichier, ni à Modeles.ini ni gardé et signalé";
    case Defaut::EcritureDansNouveau:
        return "une écriture acquittée est restée dans notre nouveau fichier, qui n'est plus à Modeles.ini";
    case Defaut::EcritureEffacee: return "une écriture acquittée n'est plus dans aucun fichier";
    case Defaut::EcritFaux: return "l'outil a dit « écrit » et son contenu n'est pas à Modeles.ini";
    case Defaut::EchecFaux: return "l'outil a dit « échec » et Modeles.ini n'est plus le fichier lu";
    }
    return "";
}

// One state of the whole: every field a byte, no padding, compared and hashed as bytes.
struct Etat
{
    std::uint8_t nom = Ancien; // Modeles.ini
    std::uint8_t cache = Nouveau; // .~Modeles.ini.modeles-ini
    std::uint8_t donnees[3] = {}; // per inode, the writes in its bytes (one bit per other program)
    std::uint8_t flux[3] = {}; // per inode, the writes in its streams
    std::uint8_t bail = Aucun; // the inode our write lease is on
    std::uint8_t rompu = 0; // a break of it pending
    std::uint8_t pas = std::uint8_t(Pas::Garder);
    std::uint8_t essais = 0; // reprises left
    std::uint8_t tue = 0;
    std::uint8_t donne = 0; // the old file's streams as read, given to the new file
    std::uint8_t rapport = std::uint8_t(Rapport::Rien);
    std::uint8_t signale = 0; // the old file kept under our name and its sous-parc reported
    std::uint8_t acquittes = 0; // the writes their programs were told succeeded
    std::uint8_t autrePas[AutresAuPlus] = {};
    std::uint8_t autreInode[AutresAuPlus] = {}; // what each holds or is opening

    bool operator==(const Etat &) const = default;
};
static_assert(std::has_unique_object_representations_v<Etat>, "hashed and compared as bytes");

struct HachageEtat
{
    std::size_t operator()(const Etat &e) const
    {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(&e), sizeof e));
    }
};

constexpr int Outil = -1, Noyau = -2;

// One step: who made it (Outil, Noyau, else the other program's index) and what.
struct Transition
{
    int acteur;
    const char *action;
    bool horsDuCours = false; // the tool killed, or a lease taken away at the end of its break time
};

class Modele
{
public:
    explicit Modele(Configuration configuration)
        : c_(std::move(configuration))
    { }

    const Configuration &configuration() const { return c_; }

    Etat initial() const
    {
        Etat e;
        e.essais = std::uint8_t(c_.reprises);
        return e;
    }

    // Calls `f(next, transition)` for each step enabled in `e`.
    template <typename F>
    void suivants(const Etat &e, F &&f) const
    {
        pasOutil(e, f);
        pasNoyau(e, f);
        for (std::size_t i = 0; i < c_.autres.size(); ++i)
            pasAutre(e, i, f);
    }

    bool toutFini(const Etat &e) const
    {
        if (Pas(e.pas) != Pas::Fin)
            return false;
        for (std::size_t i = 0; i < c_.autres.size(); ++i)
            if (PasAutre(e.autrePas[i]) != PasAutre::Fini)
                return false;
        return true;
    }

    // In a state where everyone is done: what it loses, if anything.
    std::optional<Defaut> perte(const Etat &e) const
    {
        for (std::size_t i = 0; i < c_.autres.size(); ++i) {
            const std::uint8_t bit = std::uint8_t(1u << i);
            if (!(e.acquittes & bit))
                continue;
            std::optional<Defaut> defaut = Defaut::EcritureEffacee;
            for (std::uint8_t x : {Ancien, Nouveau})
                if ((e.donnees[x] | e.flux[x]) & bit) {
                    if (e.nom == x || (e.signale && e.cache == x))
                        defaut.reset();
                    else if (defaut)
                        defaut = x == Ancien ? Defaut::EcritureDansAncien : Defaut::EcritureDansNouveau;
                }
            if (defaut)
                return defaut;
        }
        if (Rapport(e.rapport) == Rapport::Ecrit && e.nom != Nouveau)
            return Defaut::EcritFaux;
        if (Rapport(e.rapport) == Rapport::Echec && e.nom != Ancien)
            return Defaut::EchecFaux;
        return std::nullopt;
    }

    std::string nomActeur(int acteur) const
    {
        if (acteur == Outil)
            return "outil";
        if (acteur == Noyau)
            return "noyau";
        static constexpr const char *Noms[] = {"client smbd", "flux smbd", "écrivain local"};
        return std::string(Noms[int(c_.autres[std::size_t(acteur)])]) + " " + std::to_string(acteur + 1);
    }

private:
    // Holds a real open of `x`, or is in the middle of one: a lease on it is refused.
    bool ouvre(const Etat &e, std::size_t i, std::uint8_t x) const
    {
        if (e.autreInode[i] != x)
            return false;
        const PasAutre p = PasAutre(e.autrePas[i]);
        return c_.autres[i] != Genre::FluxSmb
            && (p == PasAutre::Attendre || p == PasAutre::Ecrire || p == PasAutre::Acquitter || p == PasAutre::Fermer);
    }
    // Holds a descriptor of `x`: what a scan of /proc/*/fd shows (a waiting open has none yet).
    bool tient(const Etat &e, std::size_t i, std::uint8_t x) const
    {
        return e.autreInode[i] == x && PasAutre(e.autrePas[i]) != PasAutre::Attendre
            && PasAutre(e.autrePas[i]) != PasAutre::Debut && PasAutre(e.autrePas[i]) != PasAutre::Fini;
    }
    bool quelquUnOuvre(const Etat &e, std::uint8_t x) const
    {
        for (std::size_t i = 0; i < c_.autres.size(); ++i)
            if (ouvre(e, i, x))
                return true;
        return false;
    }
    bool quelquUnTient(const Etat &e, std::uint8_t x) const
    {
        for (std::size_t i = 0; i < c_.autres.size(); ++i)
            if (tient(e, i, x))
                return true;
        return false;
    }
    bool autresFinis(const Etat &e) const
    {
        for (std::size_t i = 0; i < c_.autres.size(); ++i)
            if (PasAutre(e.autrePas[i]) != PasAutre::Fini)
                return false;
        return true;
    }
    static bool bailEntier(const Etat &e) { return e.bail == Ancien && !e.rompu; }

    static void lacher(Etat &e)
    {
        e.bail = Aucun;
        e.rompu = 0;
    }
    // A file found busy: let go at once, so that whoever opens it goes on, and tried again,
    // or the write fails and our new file goes.
    static void lacherEtReessayer(Etat &e)
    {
        lacher(e);
        if (e.essais > 0) {
            --e.essais;
            e.pas = std::uint8_t(Pas::Garder);
            return;
        }
        e.rapport = std::uint8_t(Rapport::Echec);
        if (e.cache == Nouveau)
            e.cache = Aucun;
        e.pas = std::uint8_t(Pas::Fin);
    }

    template <typename F>
    void pasOutil(const Etat &e, F &f) const
    {
        const Pas pas = Pas(e.pas);
        if (pas == Pas::Fin)
            return;
        auto faire = [&](const char *action, auto &&changer, bool horsDuCours = false) {
            Etat s = e;
            changer(s);
            f(s, Transition {Outil, action, horsDuCours});
        };
        auto aller = [](Etat &s, Pas p) { s.pas = std::uint8_t(p); };

        const bool garde = pas == Pas::Quarantaine || pas == Pas::Tenir || pas == Pas::Comparer
            || pas == Pas::RetirerNom || pas == Pas::Lacher;
        if (!e.tue && pas != Pas::Tue
            && (c_.arret == Arret::AvantChaquePas || (c_.arret == Arret::PendantLaGarde && garde)))
            faire(
                "tué",
                [&](Etat &s) {
                    lacher(s); // its descriptors, lease and locks go with it
                    s.tue = 1;
                    aller(s, Pas::Tue);
                },
                true);

        switch (pas) {
        case Pas::Garder:
            if (e.nom != Ancien)
                faire("garder : le fichier a changé de nom, échec", [&](Etat &s) { lacherEtReessayer(s); });
            else if (quelquUnOuvre(e, Ancien))
                faire("garder : bail refusé, le fichier est ouvert", [&](Etat &s) { lacherEtReessayer(s); });
            else
                faire("garder : bail d'écriture pris sur l'ancien fichier", [&](Etat &s) {
                    s.bail = Ancien;
                    s.rompu = 0;
                    aller(s, Pas::ComparerOctets);
                });
            break;
        case Pas::ComparerOctets:
            if (e.donnees[Ancien])
                faire("octets comparés : modifié depuis la lecture, échec", [&](Etat &s) {
                    s.essais = 0;
                    lacherEtReessayer(s);
                });
            else
                faire("octets comparés : identiques ; flux redonnés au nouveau fichier", [&](Etat &s) {
                    s.donne = e.flux[Ancien];
                    s.flux[Nouveau] = e.flux[Ancien];
                    aller(s, Pas::Verifier);
                });
            break;
        case Pas::Verifier:
            if (!bailEntier(e) || e.nom != Ancien)
                faire("vérifier : bail rompu, lâché", [&](Etat &s) { lacherEtReessayer(s); });
            else
                faire("vérifier : bail entier", [&](Etat &s) { aller(s, Pas::Echanger); });
            break;
        case Pas::Echanger:
            faire("échanger : Modeles.ini ↔ nom caché", [&](Etat &s) {
                std::swap(s.nom, s.cache);
                if (c_.protocole == Protocole::Ancien) {
                    aller(s, Pas::VerifierApres);
                } else {
                    s.rapport = std::uint8_t(Rapport::Ecrit);
                    aller(s, Pas::Tenir);
                }
            });
            break;
        case Pas::VerifierApres:
            if (!bailEntier(e) || quelquUnOuvre(e, Ancien) || e.cache != Ancien)
                faire("vérifier après l'échange : doute, échangé à nouveau", [&](Etat &s) {
                    std::swap(s.nom, s.cache);
                    lacherEtReessayer(s);
                });
            else
                faire("vérifier après l'échange : bail entier", [&](Etat &s) { aller(s, Pas::Laisser); });
            break;
        case Pas::Laisser:
            faire("laisser l'ancien : nom retiré, descripteur tenu sous bail", [&](Etat &s) {
                s.cache = Aucun;
                s.rapport = std::uint8_t(Rapport::Ecrit);
                aller(s, Pas::Quarantaine);
            });
            break;
        case Pas::Quarantaine:
            if (!bailEntier(e))
                faire("quarantaine : lâché à l'avis de rupture", [&](Etat &s) {
                    lacher(s);
                    aller(s, Pas::Fin);
                });
            else if (c_.finDeGarde == FinDeGarde::Quelconque || autresFinis(e))
                faire("quarantaine : lâché au bout du délai", [&](Etat &s) {
                    lacher(s);
                    aller(s, Pas::Fin);
                });
            break;
        case Pas::Tenir:
            if (c_.tenue == Tenue::LacherALaRupture && e.bail == Ancien && e.rompu) {
                faire("tenir : bail lâché à l'avis de rupture", [&](Etat &s) { lacher(s); });
            } else if (c_.tenue != Tenue::Descripteurs && !bailEntier(e)) {
                if (!quelquUnOuvre(e, Ancien))
                    faire("tenir : bail repris sur l'ancien fichier", [&](Etat &s) {
                        s.bail = Ancien;
                        s.rompu = 0;
                    });
            } else if (!quelquUnTient(e, Ancien)) {
                faire("tenir : personne ne tient l'ancien fichier (/proc/*/fd)",
                      [&](Etat &s) { aller(s, Pas::Comparer); });
            }
            break;
        case Pas::Comparer:
            if (e.donnees[Ancien] == 0 && e.flux[Ancien] == e.donne)
                faire("comparer : l'ancien fichier est celui lu", [&](Etat &s) { aller(s, Pas::RetirerNom); });
            else
                faire("comparer : l'ancien fichier a changé, gardé et sous-parc signalé", [&](Etat &s) {
                    s.signale = 1;
                    aller(s, Pas::Lacher);
                });
            break;
        case Pas::RetirerNom:
            faire("nom caché retiré", [&](Etat &s) {
                s.cache = Aucun;
                aller(s, Pas::Lacher);
            });
            break;
        case Pas::Lacher:
            faire("lâcher : bail et descripteur", [&](Etat &s) {
                lacher(s);
                aller(s, Pas::Fin);
            });
            break;
        case Pas::Tue:
            // The next run, over that sous-parc: what it finds under our name.
            if (e.cache == Nouveau)
                faire("prochaine exécution : notre nouveau fichier jamais mis en place, retiré", [&](Etat &s) {
                    s.cache = Aucun;
                    aller(s, Pas::Fin);
                });
            else if (e.cache == Ancien && c_.protocole == Protocole::Ancien)
                faire("prochaine exécution : l'ancien fichier retiré", [&](Etat &s) {
                    s.cache = Aucun;
                    aller(s, Pas::Fin);
                });
            else if (e.cache == Ancien)
                faire("prochaine exécution : l'ancien fichier trouvé, tenu", [&](Etat &s) { aller(s, Pas::Tenir); });
            else
                faire("prochaine exécution : rien sous le nom caché", [&](Etat &s) { aller(s, Pas::Fin); });
            break;
        case Pas::Fin: break;
        }
    }

    template <typename F>
    void pasNoyau(const Etat &e, F &f) const
    {
        if (e.bail != Aucun && e.rompu) {
            Etat s = e;
            lacher(s);
            f(s, Transition {Noyau, "délai de rupture écoulé : bail retiré", true});
        }
    }

    template <typename F>
    void pasAutre(const Etat &e, std::size_t i, F &f) const
    {
        const Genre genre = c_.autres[i];
        const std::uint8_t x = e.autreInode[i];
        const std::uint8_t bit = std::uint8_t(1u << i);
        auto faire = [&](const char *action, auto &&changer) {
            Etat s = e;
            changer(s);
            f(s, Transition {int(i), action});
        };
        auto aller = [i](Etat &s, PasAutre p) { s.autrePas[i] = std::uint8_t(p); };

        switch (PasAutre(e.autrePas[i])) {
        case PasAutre::Debut:
            if (genre == Genre::EcrivainLocal) {
                // Looked up and opened in one call: the name leads it to an inode first.
                if (e.bail == e.nom)
                    faire(e.nom == Ancien ? "ouvre Modeles.ini (l'ancien) : bail rompu, attend"
                                          : "ouvre Modeles.ini (le nouveau) : bail rompu, attend",
                          [&](Etat &s) {
                              s.autreInode[i] = e.nom;
                              s.rompu = 1;
                              aller(s, PasAutre::Attendre);
                          });
                else
                    faire(e.nom == Ancien ? "ouvre Modeles.ini : l'ancien" : "ouvre Modeles.ini : le nouveau",
                          [&](Etat &s) {
                              s.autreInode[i] = e.nom;
                              aller(s, PasAutre::Ecrire);
                          });
            } else {
                faire(e.nom == Ancien ? "recherche Modeles.ini (O_PATH) : l'ancien"
                                      : "recherche Modeles.ini (O_PATH) : le nouveau",
                      [&](Etat &s) {
                          s.autreInode[i] = e.nom;
                          aller(s, genre == Genre::ClientSmb ? PasAutre::Rouvrir : PasAutre::Ecrire);
                      });
            }
            break;
        case PasAutre::Rouvrir:
            if (e.bail == x)
                faire("rouvre sans attendre : EWOULDBLOCK, avis de rupture ; recommence à la recherche", [&](Etat &s) {
                    s.rompu = 1;
                    s.autreInode[i] = Aucun;
                    aller(s, PasAutre::Debut);
                });
            else
                faire(x == Ancien ? "rouvre par /proc/self/fd : l'ancien" : "rouvre par /proc/self/fd : le nouveau",
                      [&](Etat &s) { aller(s, PasAutre::Ecrire); });
            break;
        case PasAutre::Attendre:
            if (e.bail != x)
                faire("le bail parti, ouvert", [&](Etat &s) { aller(s, PasAutre::Ecrire); });
            break;
        case PasAutre::Ecrire:
            if (genre == Genre::FluxSmb)
                faire(x == Ancien ? "setxattr (flux) dans l'ancien" : "setxattr (flux) dans le nouveau", [&](Etat &s) {
                    s.flux[x] |= bit;
                    aller(s, PasAutre::Acquitter);
                });
            else
                faire(x == Ancien ? "écrit dans l'ancien" : "écrit dans le nouveau", [&](Etat &s) {
                    s.donnees[x] |= bit;
                    aller(s, PasAutre::Acquitter);
                });
            break;
        case PasAutre::Acquitter:
            faire("écriture acquittée", [&](Etat &s) {
                s.acquittes |= bit;
                aller(s, PasAutre::Fermer);
            });
            break;
        case PasAutre::Fermer:
            faire("ferme", [&](Etat &s) {
                s.autreInode[i] = Aucun;
                aller(s, PasAutre::Fini);
            });
            break;
        case PasAutre::Fini: break;
        }
    }

    Configuration c_;
};

struct Resultat
{
    struct Pertes
    {
        std::size_t etats = 0; // states where everyone is done and this is lost
        std::vector<std::string> trace; // the shortest way to one
    };
    std::size_t etats = 0;
    std::size_t transitions = 0;
    std::array<Pertes, NombreDefauts> pertes; // by what is lost
    std::size_t signales = 0; // states where everyone is done and the old file is kept and reported
    std::size_t bloques = 0; // states from which no state where everyone is done can be reached
    std::vector<std::string> traceBlocage; // the shortest way to one
    // States from which everyone gets to the end only if the kernel takes a broken lease
    // away, or the tool is killed: someone waits on our lease for the kernel's lease-break
    // time.
    std::size_t attendentLeDelai = 0;
    std::vector<std::string> traceDelai;

    const Pertes &de(Defaut d) const { return pertes[std::size_t(d)]; }
    std::size_t etatsPerdants() const
    {
        std::size_t n = 0;
        for (const Pertes &p : pertes)
            n += p.etats;
        return n;
    }
};

// Every state reachable from the start, breadth first (so the first state found with a
// property is one of the nearest); then, backwards from the states where everyone is done,
// those from which such a state can be reached, and those from which it can with neither
// a kill nor a lease timed out.
inline Resultat Explorer(const Modele &modele)
{
    std::vector<Etat> etats;
    std::vector<std::uint32_t> parent;
    std::unordered_map<Etat, std::uint32_t, HachageEtat> index;
    std::vector<std::uint32_t> debut, successeurs; // each state's successors: successeurs[debut[i]..debut[i+1])
    std::vector<bool> horsDuCours; // for each of them, whether it is a kill or a lease timed out

    auto ajouter = [&](const Etat &e, std::uint32_t de) {
        auto [it, nouveau] = index.try_emplace(e, std::uint32_t(etats.size()));
        if (nouveau) {
            etats.push_back(e);
            parent.push_back(de);
        }
        return it->second;
    };
    ajouter(modele.initial(), 0);

    Resultat r;
    std::array<std::int64_t, NombreDefauts> premierePerte;
    premierePerte.fill(-1);
    for (std::uint32_t i = 0; i < etats.size(); ++i) {
        debut.push_back(std::uint32_t(successeurs.size()));
        const Etat e = etats[i];
        modele.suivants(e, [&](const Etat &s, const Transition &t) {
            successeurs.push_back(ajouter(s, i));
            horsDuCours.push_back(t.horsDuCours);
        });
        if (modele.toutFini(e)) {
            if (const std::optional<Defaut> d = modele.perte(e)) {
                ++r.pertes[std::size_t(*d)].etats;
                if (premierePerte[std::size_t(*d)] < 0)
                    premierePerte[std::size_t(*d)] = i;
            }
            r.signales += e.signale;
        }
    }
    debut.push_back(std::uint32_t(successeurs.size()));
    r.etats = etats.size();
    r.transitions = successeurs.size();

    // Backwards from the states where everyone is done, with every step or without those
    // out of the ordinary course.
    std::vector<std::uint32_t> debutInverse(etats.size() + 1, 0), predecesseurs(successeurs.size());
    std::vector<bool> inverseHorsDuCours(successeurs.size());
    for (std::uint32_t s : successeurs)
        ++debutInverse[s + 1];
    for (std::size_t i = 0; i < etats.size(); ++i)
        debutInverse[i + 1] += debutInverse[i];
    {
        std::vector<std::uint32_t> place(debutInverse.begin(), debutInverse.end() - 1);
        for (std::uint32_t i = 0; i < etats.size(); ++i)
            for (std::uint32_t k = debut[i]; k < debut[i + 1]; ++k) {
                inverseHorsDuCours[place[successeurs[k]]] = horsDuCours[k];
                predecesseurs[place[successeurs[k]]++] = i;
            }
    }
    auto peuventFinir = [&](bool horsDuCoursAussi) {
        std::vector<bool> peut(etats.size(), false);
        std::deque<std::uint32_t> file;
        for (std::uint32_t i = 0; i < etats.size(); ++i)
            if (modele.toutFini(etats[i])) {
                peut[i] = true;
                file.push_back(i);
            }
        while (!file.empty()) {
            const std::uint32_t s = file.front();
            file.pop_front();
            for (std::uint32_t k = debutInverse[s]; k < debutInverse[s + 1]; ++k)
                if (!peut[predecesseurs[k]] && (horsDuCoursAussi || !inverseHorsDuCours[k])) {
                    peut[predecesseurs[k]] = true;
                    file.push_back(predecesseurs[k]);
                }
        }
        return peut;
    };
    const std::vector<bool> peutFinir = peuventFinir(true), finitDansLeCours = peuventFinir(false);
    std::int64_t premierBlocage = -1, premierDelai = -1;
    for (std::uint32_t i = 0; i < etats.size(); ++i)
        if (!peutFinir[i]) {
            ++r.bloques;
            if (premierBlocage < 0)
                premierBlocage = i;
        } else if (!finitDansLeCours[i]) {
            ++r.attendentLeDelai;
            if (premierDelai < 0)
                premierDelai = i;
        }

    // A trace: each step from the start, found again among its state's successors.
    auto trace = [&](std::uint32_t fin) {
        std::vector<std::uint32_t> chemin;
        for (std::uint32_t i = fin; i != 0; i = parent[i])
            chemin.push_back(i);
        std::reverse(chemin.begin(), chemin.end());
        std::vector<std::string> lignes;
        Etat avant = etats[0];
        for (std::uint32_t i : chemin) {
            std::string ligne;
            modele.suivants(avant, [&](const Etat &s, const Transition &t) {
                if (ligne.empty() && s == etats[i])
                    ligne = modele.nomActeur(t.acteur) + " : " + t.action;
            });
            lignes.push_back(ligne);
            avant = etats[i];
        }
        return lignes;
    };
    for (std::size_t d = 0; d < NombreDefauts; ++d)
        if (premierePerte[d] >= 0)
            r.pertes[d].trace = trace(std::uint32_t(premierePerte[d]));
    if (premierBlocage >= 0)
        r.traceBlocage = trace(std::uint32_t(premierBlocage));
    if (premierDelai >= 0)
        r.traceDelai = trace(std::uint32_t(premierDelai));
    return r;
}

} // namespace modele
