// Output folders and file names.
#pragma once

#include <string>

// Decimal text of valor, with a leading "0" when valor is below 10.
std::string DoisDigitos(int valor);
