/*
 * Recognises the self and parent entries a directory listing returns.
 */
#include "EstPointOuPointPoint.h"

bool EstPointOuPointPoint(std::string_view Nom) { return Nom == "." || Nom == ".."; }
