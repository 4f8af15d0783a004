// The HTTP side's answers of recorded video: a minute file, with ranges or as
// MP4, and the export of a range.
#include "ServidorWebEstado.h"

#include "Exportacao.h"
#include "Gravacoes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace web;

void ServidorWeb::Estado::ArquivoDeMinuto(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    const auto numero = [&](size_t i) { return std::stoul(req.matches[i].str()); };
    const auto data = LerData(req.matches[2].str());
    const uint32_t hora = numero(3), minuto = numero(4);
    const uint32_t sufixo = req.matches[5].matched ? numero(5) : 0;
    if (!data || hora > 23 || minuto > 59 || sufixo > 1000000) {
        ResponderErro(res, 400, "minuto invalido");
        return;
    }
    // The file being written, or a finished one from the catalogue.
    std::optional<Gravacao> gravacao;
    const auto emCurso = GravacaoEmCurso(*camera);
    const auto& n = emCurso ? emCurso->nome : NomeGravado{};
    if (emCurso && n.ano == data->ano && n.mes == data->mes && n.dia == data->dia && n.hora == hora &&
        n.minuto == minuto && n.sufixo == sufixo)
        gravacao = emCurso;
    else
        gravacao = fontes.catalogo->Arquivo(camera->indice, static_cast<uint16_t>(data->ano),
                                            static_cast<uint8_t>(data->mes), static_cast<uint8_t>(data->dia),
                                            static_cast<uint8_t>(hora), static_cast<uint8_t>(minuto), sufixo);
    if (!gravacao) {
        ResponderErro(res, 404, "nenhuma gravacao desse minuto");
        return;
    }
    const int fd = ::open((fontes.pasta / gravacao->caminho).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        ResponderErro(res, 404, "nenhuma gravacao desse minuto");
        return;
    }
    const auto tamanho = static_cast<size_t>(info.st_size);
    // For a browser, which plays MP4 but not Matroska nor MPEG-TS: the same
    // minute as MP4, by stream copy.
    if (req.get_param_value("formato") == "mp4" && gravacao->nome.extensao != "mp4") {
        ::close(fd);
        if (!TomarExportacao(res)) return;
        EnviarMp4({*gravacao}, gravacao->inicio, gravacao->fim + 1s,
                  "inline; filename=\"" + gravacao->caminho.stem().string() + ".mp4\"", res);
        return;
    }
    // The library answers a range as asked, even past the end of the file;
    // the request is the library's own object, handed over as const: the
    // range is mended in it before the answer is made.
    if (!req.ranges.empty()) {
        auto& [de, ate] = const_cast<httplib::Request&>(req).ranges.front();
        if (req.ranges.size() > 1 || (de >= 0 && static_cast<size_t>(de) >= tamanho) || (de < 0 && ate <= 0) ||
            tamanho == 0) {
            ::close(fd);
            // Else the library would cut this reason to the range too.
            const_cast<httplib::Request&>(req).ranges.clear();
            res.set_header("Content-Range", "bytes */" + std::to_string(tamanho));
            ResponderErro(res, 416, "intervalo fora do arquivo");
            return;
        }
        // A range that runs past the end ends at the last byte.
        if (de >= 0 && (ate < 0 || static_cast<size_t>(ate) >= tamanho)) ate = static_cast<ssize_t>(tamanho) - 1;
        if (de < 0 && static_cast<size_t>(ate) > tamanho) ate = static_cast<ssize_t>(tamanho);
    }
    auto descritor = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Content-Disposition", "inline; filename=\"" + gravacao->caminho.filename().string() + "\"");
    res.set_content_provider(tamanho, TipoDoConteiner(gravacao->nome.extensao),
                             [descritor](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::vector<char> buffer(std::min(length, kPedaco));
                                 const ssize_t lido = ::pread(*descritor, buffer.data(), buffer.size(),
                                                              static_cast<off_t>(offset));
                                 if (lido <= 0) return false;
                                 return sink.write(buffer.data(), static_cast<size_t>(lido));
                             });
}

void ServidorWeb::Estado::Exportacao(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    const auto lido = LerIntervalo(req.get_param_value("inicio"), req.get_param_value("fim"), kMaiorExportacao);
    if (const auto* erro = std::get_if<::Erro>(&lido)) {
        ResponderErro(res, 400, erro->motivo);
        return;
    }
    const auto intervalo = std::get<Intervalo>(lido);
    // The place first: finding the files of a long range reads those the
    // catalogue does not know yet.
    if (!TomarExportacao(res)) return;
    auto gravacoes = fontes.catalogo->Entre(camera->indice, intervalo.inicio, intervalo.fim);
    if (const auto emCurso = GravacaoEmCurso(*camera);
        emCurso && emCurso->fim > intervalo.inicio && emCurso->inicio < intervalo.fim)
        gravacoes.push_back(*emCurso);
    if (gravacoes.empty()) {
        exportacoes.fetch_sub(1);
        ResponderErro(res, 404, "nenhuma gravacao nesse intervalo");
        return;
    }
    const std::string nome = "Cam" + std::to_string(camera->indice) + "_" +
                             InstanteParaNomeDeArquivo(intervalo.inicio) + "_a_" +
                             InstanteParaNomeDeArquivo(intervalo.fim) + ".mp4";
    EnviarMp4(gravacoes, intervalo.inicio, intervalo.fim, "attachment; filename=\"" + nome + "\"", res);
}

bool ServidorWeb::Estado::TomarExportacao(httplib::Response& res)
{
    if (exportacoes.fetch_add(1) < kExportacoes) return true;
    exportacoes.fetch_sub(1);
    res.set_header("Retry-After", "10");
    ResponderErro(res, 503, "exportacoes demais ao mesmo tempo; tente de novo em instantes");
    return false;
}

void ServidorWeb::Estado::EnviarMp4(const std::vector<Gravacao>& gravacoes, Instante inicio, Instante fim,
                                    const std::string& disposicao, httplib::Response& res)
{
    std::vector<TrechoGravado> trechos;
    for (const auto& g : gravacoes) trechos.push_back({(fontes.pasta / g.caminho).string(), g.inicio});
    res.set_header("Content-Disposition", disposicao);
    // Made as it is sent: the first bytes leave at once, whatever the range.
    res.set_chunked_content_provider(
        "video/mp4",
        [this, trechos, inicio, fim](size_t, httplib::DataSink& sink) {
            // Ends when the client leaves, or the service stops; then, as
            // when the export fails, the answer is cut where it is, without
            // the closing chunk that a stalled client would not take either.
            bool cortada = false;
            try {
                Exportar(trechos, inicio, fim, [&](const uint8_t* dados, size_t tamanho) {
                    cortada = encerrando || !sink.is_writable() ||
                              !sink.write(reinterpret_cast<const char*>(dados), tamanho);
                    return !cortada;
                });
            } catch (const std::exception&) {
                cortada = true;
            }
            if (cortada) return false;
            sink.done();
            return true;
        },
        [this](bool) { exportacoes.fetch_sub(1); });
}

