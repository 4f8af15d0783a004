// Output folders and file names.
#pragma once

#include <string>

// Decimal text of valor, with a leading "0" when valor is below 10.
std::string DoisDigitos(int valor);

// Creates a new, empty file of that name (<base>.<ext>), or, when one of that
// name exists already, <base>-1.<ext>, -2, ... and returns the name it
// created. An existing file is never opened or overwritten.
std::string ReservarArquivo(const std::string& nome);

// Opens a file with no name yet for writing, in the folder where nome would
// be; NomearArquivo gives it its name once it holds something. Returns -1
// where the file system or the system has no such files (the caller then
// takes the name first, ReservarArquivo).
int AbrirArquivoSemNome(const std::string& nome);

// Gives the file fd from AbrirArquivoSemNome the name nome, or, when that
// name exists already, <base>-1.<ext>, -2, ...; returns the name. The file
// appears under it whole, with what it holds; an existing file is never
// touched.
std::string NomearArquivo(int fd, const std::string& nome);
