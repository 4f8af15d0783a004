// The camera keys of the settings file, in a [camera] section or shared by
// the cameras, and the names the cameras go by.
#pragma once

#include "ConfiguracaoDoServico.h"
#include "LeitorDeConfiguracao.h"

#include <string>
#include <vector>

// LEGENDA, LARGURA, ALTURA, TAXA, QUADROS_POR_SEGUNDO or GRAVACAO, into
// camera; false when chave is none of them. Throws ErroDeConfiguracao on a
// bad value.
bool LerChaveDaCamera(const Leitor& leitor, int linha, const std::string& chave, const std::string& valor,
                      CameraDoServico& camera);

// NOME: any text on one line.
void LerNome(const Leitor& leitor, int linha, const std::string& valor, CameraDoServico& camera);

// Once the file is read: Cam<i> for a camera without a name, and no name
// used by two cameras.
void NomearCameras(const Leitor& leitor, std::vector<CameraDoServico>& cameras);
