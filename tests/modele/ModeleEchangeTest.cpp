// Every interleaving of a file's replacement with smbd's opens, its stream writes and a
// local writer, the tool possibly killed at any step: the protocol that keeps the old file
// under our name until nobody holds it loses no acknowledged write, and the one that
// removed its name at once loses some, in each of the ways it was known to.

#include "ModeleEchange.h"
#include "DossierTemporaire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>

namespace {

using namespace modele;

std::string Lignes(const std::vector<std::string> &trace)
{
    std::string texte;
    for (std::size_t i = 0; i < trace.size(); ++i)
        texte += "  " + std::to_string(i + 1) + ". " + trace[i] + "\n";
    return texte;
}

std::string Pertes(const Resultat &r)
{
    std::string texte;
    for (std::size_t d = 0; d < NombreDefauts; ++d)
        if (r.pertes[d].etats)
            texte += std::string(Decrire(Defaut(d))) + " (" + std::to_string(r.pertes[d].etats) + " états) :\n"
                + Lignes(r.pertes[d].trace);
    return texte;
}

Resultat ExplorerEtDire(const Configuration &configuration, const std::string &titre)
{
    const Resultat r = Explorer(Modele(configuration));
    std::cout << titre << " : " << r.etats << " états, " << r.transitions << " transitions, " << r.etatsPerdants()
              << " états finaux qui perdent, " << r.bloques << " états qui ne peuvent finir\n";
    return r;
}

// Two mixes of four other programs, the tool possibly killed before any step and trying a
// busy file once more; the lease held through every break notice, or let go at one. Held
// through, an open of the name that came between the check and the exchange waits for the
// kernel's lease-break time; let go and taken again before the old file is compared,
// nobody waits on it, and the same outcomes are reachable.
TEST(ModeleEchange, LAncienGardeSousNotreNomNePerdRien)
{
    const std::vector<Genre> melanges[] = {
        {Genre::ClientSmb, Genre::ClientSmb, Genre::FluxSmb, Genre::EcrivainLocal},
        {Genre::ClientSmb, Genre::FluxSmb, Genre::EcrivainLocal, Genre::EcrivainLocal},
    };
    for (const Tenue tenue : {Tenue::DescripteursEtBail, Tenue::LacherALaRupture})
        for (const std::vector<Genre> &autres : melanges) {
            Configuration c;
            c.protocole = Protocole::Nouveau;
            c.tenue = tenue;
            c.arret = Arret::AvantChaquePas;
            c.reprises = 1;
            c.autres = autres;
            const Modele modele(c);
            std::string titre = tenue == Tenue::LacherALaRupture ? "nouveau protocole, bail lâché à la rupture,"
                                                                 : "nouveau protocole, bail tenu,";
            titre += " arrêt possible,";
            for (std::size_t i = 0; i < autres.size(); ++i)
                titre += (i ? ", " : " ") + modele.nomActeur(int(i));
            const Resultat r = ExplorerEtDire(c, titre);
            EXPECT_EQ(r.etatsPerdants(), 0u) << titre << "\n" << Pertes(r);
            // Nobody waits on us for ever: from every state, everyone can still get to the end.
            EXPECT_EQ(r.bloques, 0u) << titre << "\n" << Lignes(r.traceBlocage);
            std::cout << "  " << r.signales << " états finaux où l'ancien fichier est gardé et signalé, "
                      << r.attendentLeDelai << " états d'où l'on ne finit qu'au délai de rupture du noyau\n";
            if (tenue == Tenue::LacherALaRupture)
                EXPECT_EQ(r.attendentLeDelai, 0u) << titre << "\n" << Lignes(r.traceDelai);
            else if (r.attendentLeDelai)
                std::cout << Lignes(r.traceDelai);
        }
}

// What the old protocol was made for does hold: a program that opens the name in one
// call, waiting on our lease.
TEST(ModeleEchange, LAncienProtocoleTientContreUnOuvreurDuNom)
{
    Configuration c;
    c.protocole = Protocole::Ancien;
    c.finDeGarde = FinDeGarde::Quelconque;
    c.arret = Arret::Jamais;
    c.autres = {Genre::EcrivainLocal};
    const Resultat r = ExplorerEtDire(c, "ancien protocole, un écrivain local");
    EXPECT_EQ(r.etatsPerdants(), 0u) << Pertes(r);
    EXPECT_EQ(r.bloques, 0u) << Lignes(r.traceBlocage);
}

struct CasDePerte
{
    const char *titre;
    Configuration configuration;
    Defaut defaut;
    const char *pasAttendu; // a step the shortest losing trace goes through: how it loses
};

// Each configuration leaves room for the way of losing a write that it is named after, and
// the checker must find it.
const CasDePerte CasDePertes[] = {
    {"(a) un second client rouvre l'ancien après l'avis de rupture du premier",
     {Protocole::Ancien,
      Tenue::DescripteursEtBail,
      FinDeGarde::ApresLesAutres,
      Arret::Jamais,
      1,
      {Genre::ClientSmb, Genre::ClientSmb}},
     Defaut::EcritureDansAncien,
     "quarantaine : lâché à l'avis de rupture"},
    {"(b) un client rouvre l'ancien après la fin de la garde",
     {Protocole::Ancien, Tenue::DescripteursEtBail, FinDeGarde::Quelconque, Arret::Jamais, 1, {Genre::ClientSmb}},
     Defaut::EcritureDansAncien,
     "quarantaine : lâché au bout du délai"},
    {"(c) l'outil tué pendant la garde",
     {Protocole::Ancien,
      Tenue::DescripteursEtBail,
      FinDeGarde::ApresLesAutres,
      Arret::PendantLaGarde,
      1,
      {Genre::ClientSmb}},
     Defaut::EcritureDansAncien,
     "outil : tué"},
    {"(d) un flux écrit par setxattr, qu'aucun bail ne voit",
     {Protocole::Ancien, Tenue::DescripteursEtBail, FinDeGarde::ApresLesAutres, Arret::Jamais, 1, {Genre::FluxSmb}},
     Defaut::EcritureDansAncien,
     "setxattr (flux) dans l'ancien"},
    // Someone who opened the name between the exchange and the exchange back writes into
    // our new file, which goes when the write then fails.
    {"(e) l'échange défait : un écrivain local a ouvert notre nouveau fichier entre-temps",
     {Protocole::Ancien,
      Tenue::DescripteursEtBail,
      FinDeGarde::Quelconque,
      Arret::Jamais,
      1,
      {Genre::EcrivainLocal, Genre::EcrivainLocal}},
     Defaut::EcritureDansNouveau,
     "doute, échangé à nouveau"},
    // The scan of /proc/*/fd alone does not see an open that waits on our lease: it has no
    // descriptor yet. The lease must be whole, or taken again, before the old file is compared.
    {"nouveau protocole sans regarder le bail : un écrivain local qui attend sur lui",
     {Protocole::Nouveau, Tenue::Descripteurs, FinDeGarde::Quelconque, Arret::Jamais, 1, {Genre::EcrivainLocal}},
     Defaut::EcritureDansAncien,
     "bail rompu, attend"},
};

class PertesTrouvees : public testing::TestWithParam<CasDePerte>
{
};

TEST_P(PertesTrouvees, LaPlusCourteEstMontree)
{
    const CasDePerte &cas = GetParam();
    const Resultat r = ExplorerEtDire(cas.configuration, cas.titre);
    const Resultat::Pertes &p = r.de(cas.defaut);
    ASSERT_GT(p.etats, 0u) << Pertes(r);
    std::cout << "  " << Decrire(cas.defaut) << " :\n" << Lignes(p.trace);
    EXPECT_NE(Lignes(p.trace).find(cas.pasAttendu), std::string::npos) << "attendu : " << cas.pasAttendu;
}

INSTANTIATE_TEST_SUITE_P(ModeleEchange, PertesTrouvees, testing::ValuesIn(CasDePertes),
                         [](const testing::TestParamInfo<CasDePerte> &info) {
                             return std::string("cas") + std::to_string(info.index);
                         });

// What the model takes from the kernel and the new protocol rests on: a write lease asked
// again is refused while another process waits on ours to open the file, which it does
// with no descriptor yet; once that process has closed the file, it is granted.
TEST(ModeleEchange, LeNoyauRefuseLeBailAQuiAttendDOuvrir)
{
    DossierTemporaire dossier;
    const std::string chemin = dossier / "Modeles.ini";
    {
        std::ofstream(chemin) << "LocAppData\r\n";
    }
    struct sigaction avant = {}, ignore = {};
    ignore.sa_handler = SIG_IGN; // the break notice: SIGIO would end the test
    ASSERT_EQ(::sigaction(SIGIO, &ignore, &avant), 0);

    for (const int mode : {O_WRONLY, O_RDWR}) {
        SCOPED_TRACE(mode == O_WRONLY ? "O_WRONLY" : "O_RDWR");
        const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << errno;
        const pid_t autre = ::fork();
        ASSERT_GE(autre, 0);
        if (autre == 0)
            ::_exit(::open(chemin.c_str(), mode) >= 0 ? 0 : 1); // waits on our lease
        // Its break pending shows that it has begun to open the file.
        for (int attente = 0; ::fcntl(fd, F_GETLEASE) == F_WRLCK; ++attente) {
            int statut = 0;
            ASSERT_EQ(::waitpid(autre, &statut, WNOHANG), 0) << "ouvert sans attendre le bail";
            ASSERT_LT(attente, 10000) << "aucune rupture du bail en 10 s";
            ::usleep(1000);
        }
        errno = 0;
        EXPECT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), -1);
        EXPECT_EQ(errno, EAGAIN);
        ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
        int statut = 0;
        ASSERT_EQ(::waitpid(autre, &statut, 0), autre);
        EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
        EXPECT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << errno;
        ::close(fd);
    }
    ::sigaction(SIGIO, &avant, nullptr);
}

} // namespace
