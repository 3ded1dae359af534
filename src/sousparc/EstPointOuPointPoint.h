#pragma once

#include <string_view>

// True exactly for the names "." and "..".
bool EstPointOuPointPoint(std::string_view Nom);
