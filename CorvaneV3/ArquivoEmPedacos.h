// An output file for the codec library that reaches the disk only when told:
// what the container writer writes gathers in a large buffer, and each flush
// hands it to the kernel in one write. A file cut short by a crash then ends
// where the writer last flushed, at the end of a whole piece, instead of
// wherever a small buffer happened to fill. The file itself is created with
// the first piece of video, so that none stands on the disk without one.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
struct AVIOContext;
}

// The output for a file of that name; with semSobrescrever, an existing file
// of the name is kept and the new one takes a suffix (-1, -2, ...) when it is
// created. Throws std::system_error when it cannot allocate.
AVIOContext* AbrirArquivoEmPedacos(const std::string& nome, bool semSobrescrever);

// From now on a flush goes to the file, and what waited for it goes now: the
// writer calls this once a whole piece of video is written to the context.
// Before, nothing reaches the disk. A failure is left in saida->error, as a
// failed flush leaves it.
void LiberarArquivoEmPedacos(AVIOContext* saida);

// The name the file was created under, or empty before the first flush.
const std::string& NomeDoArquivoCriado(const AVIOContext* saida);

// Writes what is left in the buffer, closes the file and frees everything.
void FecharArquivoEmPedacos(AVIOContext* saida) noexcept;

// Closes without writing what is left in the buffer: the file is cut back to
// its first tamanho bytes (what whole pieces it holds), or removed when
// tamanho is 0. Cut through the file's own descriptor, and removed only while
// the name still is this file, so that another file since made under the
// same name is never touched.
void DescartarArquivoEmPedacos(AVIOContext* saida, int64_t tamanho) noexcept;
