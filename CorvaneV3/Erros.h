// What the recorder reports: the one-line JSON report on standard output, and
// the reason text of a failure. Every stage reports through here.
#pragma once

#include <exception>
#include <string>

// {"status" : "<status>","thread" : "<thread>","descricao" : "<descricao>"},
// without the line break; the texts are escaped as JSON strings.
std::string LinhaDeEstado(const std::string& status, int thread, const std::string& descricao);

// The report line of a failure: status "erro".
std::string LinhaDeErro(int thread, const std::string& descricao);

// Writes a line plus a line break to standard output and flushes it; lines
// written from several threads never interleave.
void EscreverLinha(const std::string& linha);
void EscreverErro(int thread, const std::string& descricao);

// The message of a failure: the video library's own text for its errors,
// what() for the others.
std::string MensagemDoErro(const std::exception& erro);

// Keeps the codec library and the video library from printing their own logs.
// The video library raises the codec library's level again whenever it opens a
// source, so this is called after each open too.
void SilenciarRegistros();
