// Following a camera's file as it is written, so that a player shows the
// camera a few seconds behind at no encoding cost: the file's pieces are
// whole MP4 fragments (or Matroska clusters, MPEG-TS runs) already.
#pragma once

#include <cstdint>
#include <optional>

// Where a client joining a fragmented MP4 being written begins: its header
// (ftyp, moov) ends at fimDoCabecalho, and the latest fragment that holds a
// key frame begins at ultimaChave (0 when none has come yet).
struct EntradaDoMp4 {
    uint64_t fimDoCabecalho = 0;
    uint64_t ultimaChave = 0;
};

// Reads the top-level boxes of the file's first tamanho bytes; empty when it
// is not such a file, or its header is not whole yet.
std::optional<EntradaDoMp4> LerEntradaDoMp4(int fd, uint64_t tamanho);
