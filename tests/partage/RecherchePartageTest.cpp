// The lookup away from the thread that needs its answer, as main() starts it before Qt,
// and the window that takes that answer; and a start with nothing to ask, which must not
// load Samba's libraries. CTest runs this program inside scripts/smbd-prive.
#include "partage/GetCheminPartage.h"

#include "AccesTForm1.h"

#include "PartagesDeTest.h"
#include "ServeurSambaPrive.h"
#include "app/qt/Fenetre.h"

#include "RepondeurScripte.h"

#include "plateforme/Descripteur.h"

#include <QStatusBar>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool SigpipeBloque()
{
    sigset_t masque;
    pthread_sigmask(SIG_SETMASK, nullptr, &masque);
    return sigismember(&masque, SIGPIPE) == 1;
}

// Where the lookup runs. `sigpipeBloqueApres` tells, once it has answered, whether SIGPIPE
// is blocked on the thread that ran it (libnetapi blocks it there while it works).
struct Facon
{
    const char *cas;
    std::string (*chercher)(bool &sigpipeBloqueApres);
};

void PrintTo(const Facon &f, std::ostream *os) { *os << f.cas; }

const Facon Facons[] = {
    {"calling_thread",
     [](bool &apres) {
         const std::string chemin = GetCheminPartage("TALVINOR", nullptr);
         apres = SigpipeBloque();
         return chemin;
     }},
    {"thread_of_its_own",
     [](bool &apres) {
         std::string chemin;
         std::thread([&] {
             chemin = GetCheminPartage("TALVINOR", nullptr);
             apres = SigpipeBloque();
         }).join();
         return chemin;
     }},
    // As main() does: the caller's own mask must not change either.
    {"started_early",
     [](bool &apres) {
         std::future<ReponsePartage> recherche = LancerGetCheminPartage("TALVINOR", nullptr);
         const std::string chemin = recherche.get().chemin;
         apres = SigpipeBloque();
         return chemin;
     }},
};

// What the server publishes, and whether the lookup finds the folder.
struct Publication
{
    const char *cas;
    std::string (*sections)(const DossierPartage &);
    bool trouve;
};

void PrintTo(const Publication &p, std::ostream *os) { *os << p.cas; }

const Publication Publications[] = {
    {"share_published", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, true},
    // The query is refused, which the library reports on the standard output.
    {"anonymous_refused",
     [](const DossierPartage &d) { return "[global]\n    restrict anonymous = 2\n" + Section("TALVINOR", d.chemin()); },
     false},
};

class RechercheAilleurs : public ::testing::TestWithParam<std::tuple<Facon, Publication>>
{
};

TEST_P(RechercheAilleurs, RepondSansRienAfficherNiLaisserSigpipeBloque)
{
    EXIGER_SMBD_PRIVE();
    const auto &[facon, publication] = GetParam();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(publication.sections(dossier));
    ASSERT_FALSE(SigpipeBloque());

    bool bloqueApres = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string chemin = facon.chercher(bloqueApres);
    std::printf("suite\n");
    const std::string sortie = ::testing::internal::GetCapturedStdout();
    const std::string erreurs = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(chemin, publication.trouve ? dossier.chemin() : "");
    EXPECT_EQ(sortie, "suite\n");
    EXPECT_EQ(erreurs, "");
    EXPECT_FALSE(bloqueApres);
    EXPECT_FALSE(SigpipeBloque());
}

INSTANTIATE_TEST_SUITE_P(Partages, RechercheAilleurs,
                         ::testing::Combine(::testing::ValuesIn(Facons), ::testing::ValuesIn(Publications)),
                         [](const ::testing::TestParamInfo<std::tuple<Facon, Publication>> &info) {
                             return std::string(std::get<0>(info.param).cas) + "_" + std::get<1>(info.param).cas;
                         });

// How the window gets the share folder: the answer of a lookup started before it, or its
// own lookup when it is built. The share moves to another folder before the window is
// built in two rows, which tells the two answers apart.
struct CasFenetre
{
    const char *cas;
    bool lanceeAvant; // the window is given a lookup started before it
    bool deplaceAvantLaFenetre; // the share moves once that lookup has answered
    bool montreLePremier; // the window shows the folder published first
};

void PrintTo(const CasFenetre &c, std::ostream *os) { *os << c.cas; }

const CasFenetre CasFenetres[] = {
    {"built_while_the_early_lookup_runs", true, false, true},
    {"early_answer_kept_when_the_share_moved_since", true, true, true},
    {"without_an_early_lookup_asks_when_built", false, true, false},
};

class FenetreEtRecherche : public ::testing::TestWithParam<CasFenetre>
{
};

TEST_P(FenetreEtRecherche, LaBarreDEtatMontreLeDossierDeLaRecherche)
{
    EXIGER_SMBD_PRIVE();
    const CasFenetre &c = GetParam();
    const DossierPartage premier;
    const DossierPartage second;
    ServeurSambaPrive::publier(Section("TALVINOR", premier.chemin()));

    std::future<ReponsePartage> recherche;
    if (c.lanceeAvant)
        recherche = Fenetre::LancerRecherchePartage();
    if (c.deplaceAvantLaFenetre) {
        if (recherche.valid())
            recherche.wait();
        ServeurSambaPrive::publier(Section("TALVINOR", second.chemin()));
    }
    const auto fenetre = c.lanceeAvant ? std::make_unique<Fenetre>(std::move(recherche)) : std::make_unique<Fenetre>();

    const std::string attendu = (c.montreLePremier ? premier : second).chemin();
    EXPECT_EQ(AccesTForm1::CheminPartage(*fenetre), attendu);
    EXPECT_EQ(fenetre->StatusBar1->currentMessage().toStdString(), "Dossier TALVINOR : " + attendu);
}

INSTANTIATE_TEST_SUITE_P(Fenetre, FenetreEtRecherche, ::testing::ValuesIn(CasFenetres),
                         [](const ::testing::TestParamInfo<CasFenetre> &info) { return std::string(info.param.cas); });

// Nothing listens where libnetapi would connect (the private smbd is stopped; a row may
// listen where the library does not go): the lookup answers nothing without loading
// Samba's libraries. Each row runs in a fresh process, where nothing has loaded them yet.
struct CasSansServeur
{
    const char *cas;
    const char *serveur; // asked for
    int famille; // of a socket listening on port 445 meanwhile; 0 for none
    const char *adresse;
    bool seulementIpv6;
};

void PrintTo(const CasSansServeur &c, std::ostream *os) { *os << c.cas; }

const CasSansServeur CasSansServeurs[] = {
    {"nothing_listens", nullptr, 0, nullptr, false},
    {"a_listener_on_another_loopback_address", nullptr, AF_INET, "127.0.0.2", false},
    {"an_ipv6_only_listener_on_all_addresses_asked_over_ipv4", nullptr, AF_INET6, "::", true},
    {"an_ipv4_listener_asked_over_ipv6", "::1", AF_INET, "127.0.0.1", false},
};

plateforme::Descripteur Ecouter(const CasSansServeur &c)
{
    plateforme::Descripteur s(::socket(c.famille, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s)
        return s;
    const int oui = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
    int lie = -1;
    if (c.famille == AF_INET) {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(445);
        ::inet_pton(AF_INET, c.adresse, &a.sin_addr);
        lie = ::bind(s.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a);
    } else {
        const int v6only = c.seulementIpv6 ? 1 : 0;
        ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(445);
        ::inet_pton(AF_INET6, c.adresse, &a.sin6_addr);
        lie = ::bind(s.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a);
    }
    if (lie != 0 || ::listen(s.get(), 1) != 0)
        return plateforme::Descripteur();
    return s;
}

// Ends the process: 0 when the lookup answered nothing and left libnetapi unloaded.
[[noreturn]] void ChercherDansUnProcessusNeuf(const CasSansServeur &c)
{
    plateforme::Descripteur ecoute;
    if (c.famille != 0) {
        ecoute = Ecouter(c);
        if (!ecoute) {
            std::perror("listening socket");
            ::_exit(3);
        }
    }
    if (::dlopen("libnetapi.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        std::fprintf(stderr, "libnetapi was loaded before the lookup\n");
        ::_exit(4);
    }
    const std::string chemin = GetCheminPartage("TALVINOR", c.serveur);
    if (!chemin.empty()) {
        std::fprintf(stderr, "the lookup found %s\n", chemin.c_str());
        ::_exit(1);
    }
    if (::dlopen("libnetapi.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        std::fprintf(stderr, "the lookup loaded libnetapi\n");
        ::_exit(2);
    }
    ::_exit(0);
}

class SansServeur : public ::testing::TestWithParam<CasSansServeur>
{
};

TEST_P(SansServeur, RienEtSansChargerSamba)
{
    EXIGER_SMBD_PRIVE();
    // The child is this program again, run up to here: stopping a stopped server is harmless.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ServeurSambaPrive::arreter();
    EXPECT_EXIT(ChercherDansUnProcessusNeuf(GetParam()), ::testing::ExitedWithCode(0), "");
    ServeurSambaPrive::demarrer();
}

INSTANTIATE_TEST_SUITE_P(Partages, SansServeur, ::testing::ValuesIn(CasSansServeurs),
                         [](const ::testing::TestParamInfo<CasSansServeur> &info) {
                             return std::string(info.param.cas);
                         });

// A server that accepts connections on 127.0.0.1 and never answers: a thread accepts
// them and keeps them open without reading. The private smbd is stopped meanwhile, so
// that the port is free; it is started again afterwards.
class ServeurMuet
{
public:
    explicit ServeurMuet(std::uint16_t port)
    {
        ServeurSambaPrive::arreter();
        ecoute_ = plateforme::Descripteur(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int oui = 1;
        ::setsockopt(ecoute_.get(), SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(ecoute_.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0
            || ::listen(ecoute_.get(), 16) != 0) {
            ecoute_.fermer();
            return;
        }
        accepteur_ = std::thread([this] {
            for (;;) {
                const int connexion = ::accept4(ecoute_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (connexion < 0)
                    return; // shut down
                const std::lock_guard verrou(verrou_);
                connexions_.emplace_back(connexion);
            }
        });
    }
    ~ServeurMuet()
    {
        if (accepteur_.joinable()) {
            ::shutdown(ecoute_.get(), SHUT_RDWR);
            accepteur_.join();
        }
        ecoute_.fermer();
        ServeurSambaPrive::demarrer();
    }
    ServeurMuet(const ServeurMuet &) = delete;
    ServeurMuet &operator=(const ServeurMuet &) = delete;

    bool ecoute() const { return ecoute_.valide(); }

    // How many connections it accepted, and how many of them the other side has closed
    // within `delai` (what it sent read and dropped).
    std::pair<std::size_t, std::size_t> connexionsFermees(std::chrono::milliseconds delai)
    {
        const std::lock_guard verrou(verrou_);
        std::size_t fermees = 0;
        const auto echeance = std::chrono::steady_clock::now() + delai;
        for (const plateforme::Descripteur &c : connexions_) {
            for (;;) {
                const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
                    echeance - std::chrono::steady_clock::now());
                pollfd attente {c.get(), POLLIN, 0};
                if (reste.count() <= 0 || ::poll(&attente, 1, int(reste.count())) <= 0)
                    break;
                char tampon[4096];
                const ssize_t n = ::read(c.get(), tampon, sizeof tampon);
                if (n <= 0) {
                    ++fermees;
                    break;
                }
            }
        }
        return {connexions_.size(), fermees};
    }

private:
    plateforme::Descripteur ecoute_;
    std::thread accepteur_;
    std::mutex verrou_;
    std::vector<plateforme::Descripteur> connexions_;
};

// No child of this program is left, running or unreaped.
bool AucunProcessusFils() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The bound, with room for a loaded machine: the lookup must not end much before it (it
// would not have waited) nor long after it (it would not have ended the wait).
constexpr auto MargeApresLeDelai = 1500ms;

class ServeurQuiNeRepondPas : public ::testing::TestWithParam<std::uint16_t>
{
};

// On either port libnetapi tries (139 only after 445 is refused): the lookup ends at the
// bound, says so, prints nothing, leaves no process behind; the connection its child
// made is closed, and the next lookup, once a real server is back, answers normally.
TEST_P(ServeurQuiNeRepondPas, LaRechercheSArreteAuDelaiSansRienLaisser)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("TALVINOR", dossier.chemin()));
    {
        ServeurMuet muet(GetParam());
        ASSERT_TRUE(muet.ecoute());

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto debut = std::chrono::steady_clock::now();
        const ReponsePartage reponse = ChercherPartage("TALVINOR", nullptr);
        const auto duree = std::chrono::steady_clock::now() - debut;
        const std::string sortie = ::testing::internal::GetCapturedStdout();
        const std::string erreurs = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(reponse.chemin, "");
        EXPECT_TRUE(reponse.delaiDepasse);
        EXPECT_GE(duree, DelaiRecherchePartage);
        EXPECT_LT(duree, DelaiRecherchePartage + MargeApresLeDelai);
        EXPECT_EQ(sortie, "");
        EXPECT_EQ(erreurs, "");
        EXPECT_TRUE(AucunProcessusFils());
        const auto [acceptees, fermees] = muet.connexionsFermees(1000ms);
        EXPECT_GE(acceptees, 1u) << "the lookup never reached the silent server";
        EXPECT_EQ(fermees, acceptees) << "a connection of the lookup is still open";
    }
    const ReponsePartage ensuite = ChercherPartage("TALVINOR", nullptr);
    EXPECT_EQ(ensuite.chemin, dossier.chemin());
    EXPECT_FALSE(ensuite.delaiDepasse);
}

INSTANTIATE_TEST_SUITE_P(Ports, ServeurQuiNeRepondPas, ::testing::Values(std::uint16_t(445), std::uint16_t(139)),
                         [](const ::testing::TestParamInfo<std::uint16_t> &info) {
                             return "port_" + std::to_string(info.param);
                         });

// A lookup started and then dropped unanswered (a window never built): its child and the
// connection it made end with it, at once.
TEST(ServeurQuiNeRepondPas, UneRechercheAbandonneeNeLaisseRien)
{
    EXIGER_SMBD_PRIVE();
    ServeurMuet muet(445);
    ASSERT_TRUE(muet.ecoute());
    {
        std::future<ReponsePartage> recherche = LancerGetCheminPartage("TALVINOR", nullptr);
        // Until the child has connected: what is ended must be under way.
        for (int i = 0; i < 300 && muet.connexionsFermees(0ms).first == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(muet.connexionsFermees(0ms).first, 1u) << "the lookup never reached the silent server";
        EXPECT_FALSE(AucunProcessusFils());
    }
    EXPECT_TRUE(AucunProcessusFils());
    const auto [acceptees, fermees] = muet.connexionsFermees(1000ms);
    EXPECT_EQ(fermees, acceptees) << "a connection of the dropped lookup is still open";
}

class FenetreServeurMuet : public ::testing::TestWithParam<bool>
{
};

// The window, with the lookup started before it (as main() does) or by itself: built
// within the bound, it says that the lookup timed out, and Ok reports the share as not
// found.
TEST_P(FenetreServeurMuet, LaBarreDEtatDitLeDelaiDepasseEtOkLePartageNonTrouve)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("TALVINOR", dossier.chemin()));
    ServeurMuet muet(445);
    ASSERT_TRUE(muet.ecoute());

    const auto debut = std::chrono::steady_clock::now();
    std::unique_ptr<Fenetre> fenetre;
    if (GetParam())
        fenetre = std::make_unique<Fenetre>(Fenetre::LancerRecherchePartage());
    else
        fenetre = std::make_unique<Fenetre>();
    EXPECT_LT(std::chrono::steady_clock::now() - debut, DelaiRecherchePartage + MargeApresLeDelai);

    EXPECT_EQ(AccesTForm1::CheminPartage(*fenetre), "");
    EXPECT_EQ(fenetre->StatusBar1->currentMessage().toStdString(), "Dossier TALVINOR : délai de recherche dépassé");
    RepondeurScripte repondeur;
    repondeur.ajouter(plateforme::Bouton::Ok);
    fenetre->ButtonOkClick();
    ASSERT_EQ(repondeur.messages().size(), 1u);
    EXPECT_EQ(repondeur.messages()[0].texte, "Dossier TALVINOR non trouvé.");
}

INSTANTIATE_TEST_SUITE_P(Fenetre, FenetreServeurMuet, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "lookup_started_before" : "lookup_by_the_window");
                         });

} // namespace
