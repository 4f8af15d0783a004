// Output folders and file names.
#pragma once

#include <string>

// Decimal text of valor, with a leading "0" when valor is below 10.
std::string DoisDigitos(int valor);

// Creates a new, empty file of that name (<base>.<ext>), or, when one of that
// name exists already, <base>-1.<ext>, -2, ... and returns the name it
// created. An existing file is never opened or overwritten.
std::string ReservarArquivo(const std::string& nome);
