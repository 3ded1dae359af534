#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

// `texte` as a JSON string, quotes included. Control characters (and DEL) come out as
// \u00XX; a byte that is not part of valid UTF-8 comes out as U+FFFD, so that the line
// stays valid UTF-8 whatever it carries.
std::string ChaineJson(std::string_view texte);

// One JSON object on one line, built field after field in the order they are added.
class ObjetJson
{
public:
    ObjetJson &champ(std::string_view nom, std::string_view valeur);
    ObjetJson &champ(std::string_view nom, const char *valeur) { return champ(nom, std::string_view(valeur)); }
    ObjetJson &champ(std::string_view nom, const std::string &valeur) { return champ(nom, std::string_view(valeur)); }
    ObjetJson &champ(std::string_view nom, const std::optional<std::string> &valeur);
    ObjetJson &champ(std::string_view nom, std::int64_t valeur);
    ObjetJson &champ(std::string_view nom, bool valeur);
    ObjetJson &nul(std::string_view nom);
    // A value already written as JSON (an array).
    ObjetJson &brut(std::string_view nom, std::string_view json);

    // The object, "{...}", without a line end.
    std::string texte() const { return texte_ + "}"; }

private:
    void cle(std::string_view nom);
    std::string texte_ = "{";
};

} // namespace terminal
