// The report line and the libraries' own logs.
#include "Erros.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <mutex>

namespace {

// Held for each whole line, so that lines written from different threads never mix.
std::mutex saidaPadrao;

void EscaparJson(std::string& destino, const std::string& texto)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char c : texto) {
        switch (c) {
        case '"': destino += "\\\""; break;
        case '\\': destino += "\\\\"; break;
        case '\b': destino += "\\b"; break;
        case '\f': destino += "\\f"; break;
        case '\n': destino += "\\n"; break;
        case '\r': destino += "\\r"; break;
        case '\t': destino += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                destino += "\\u00";
                destino += hex[c >> 4];
                destino += hex[c & 0xf];
            } else {
                destino += static_cast<char>(c);
            }
        }
    }
}

}  // namespace

std::string LinhaDeEstado(const std::string& status, int thread, const std::string& descricao)
{
    std::string linha = "{\"status\" : \"";
    EscaparJson(linha, status);
    linha += "\",\"thread\" : \"";
    // The number goes inside quotes, so "thread" is a JSON string.
    linha += std::to_string(thread);
    linha += "\",\"descricao\" : \"";
    EscaparJson(linha, descricao);
    linha += "\"}";
    return linha;
}

std::string LinhaDeErro(int thread, const std::string& descricao)
{
    return LinhaDeEstado("erro", thread, descricao);
}

void EscreverLinha(const std::string& linha)
{
    std::lock_guard<std::mutex> trava(saidaPadrao);
    std::fwrite(linha.data(), 1, linha.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing after every line means a reader on a pipe gets each report at once, not when the
    // buffer fills.
    std::fflush(stdout);
}

void EscreverErro(int thread, const std::string& descricao)
{
    EscreverLinha(LinhaDeErro(thread, descricao));
}

std::string MensagemDoErro(const std::exception& erro)
{
    if (auto* cv = dynamic_cast<const cv::Exception*>(&erro)) return cv->msg;
    return erro.what();
}

void SilenciarRegistros()
{
    // This sets the codec library's level for the whole process.
    av_log_set_level(AV_LOG_QUIET);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}
