// The continuous service: one process, one thread per camera, files cut at
// every minute, until a stop signal.
#pragma once

#include "ConfiguracaoDoServico.h"

// Runs the service with checked settings until SIGTERM or SIGINT; returns the
// exit status (0).
int ExecutarServico(const ConfiguracaoDoServico& configuracao);
