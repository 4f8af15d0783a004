// The band and its two lines of text.
#pragma once

#include <ctime>
#include <string>

// "dd/mm/yyyy - hh:mm:ss" for one broken-down local time.
std::string FormatarDataHora(const std::tm& hora);
