// What the API answers about cameras and recordings, as JSON: a camera's
// state, and a camera's recorded spans and gaps over a range of time.
#pragma once

#include "Catalogo.h"
#include "EstadoDaCamera.h"

#include <nlohmann/json.hpp>

#include <vector>

// "gravando", "perdida" (and being tried again), or "sem_gravar" (frames
// arrive but no file takes them).
const char* NomeDoEstado(const EstadoDaCamera& c);

nlohmann::json JsonDaCamera(const EstadoDaCamera& c, Instante agora);

// The file being written, as a recording: from its first frame to the end of
// its last one so far; empty when none is on the disk.
std::optional<Gravacao> GravacaoEmCurso(const EstadoDaCamera& c);

// The recordings over [de, ate): the files in the order of their frames, the
// spans where frames follow each other (files that join within half a second
// are one span) and the gaps between spans, all cut to the range.
nlohmann::json JsonDasGravacoes(int camera, const std::vector<Gravacao>& gravacoes, Instante de, Instante ate);
