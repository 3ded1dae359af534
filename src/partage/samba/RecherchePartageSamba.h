#pragma once

#include "partage/GetCheminPartage.h"
#include "sousparc/Controles.h"

#include <future>
#include <utility>

// The share TALVINOR as the Samba server of this machine publishes it, for FormCreate.
class RecherchePartageSamba : public RecherchePartage
{
public:
    // Asks when FormCreate asks.
    RecherchePartageSamba() = default;
    // Takes the answer of a lookup started before (Lancer), when there is one.
    explicit RecherchePartageSamba(std::future<ReponsePartage> lancee)
        : lancee_(std::move(lancee))
    { }

    // The lookup started now, in a process of its own (LancerGetCheminPartage).
    static std::future<ReponsePartage> Lancer() { return LancerGetCheminPartage("TALVINOR", nullptr); }

    ReponsePartage Chercher() override
    {
        return lancee_.valid() ? lancee_.get() : ChercherPartage("TALVINOR", nullptr);
    }

private:
    std::future<ReponsePartage> lancee_;
};
