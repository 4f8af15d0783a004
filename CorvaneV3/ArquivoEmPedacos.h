// An output file for the codec library that reaches the disk only when told:
// what the container writer writes gathers in a large buffer, and each flush
// hands it to the kernel in one write. A file cut short by a crash then ends
// where the writer last flushed, at the end of a whole piece, instead of
// wherever a small buffer happened to fill.
#pragma once

#include <string>

extern "C" {
struct AVIOContext;
}

// Creates (or truncates) the file. Throws std::system_error when it cannot.
AVIOContext* AbrirArquivoEmPedacos(const std::string& nome);

// Writes what is left in the buffer, closes the file and frees everything.
void FecharArquivoEmPedacos(AVIOContext* saida) noexcept;
