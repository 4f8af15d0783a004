/*
 * Helpers for tests that run the continuous service as a real process and read its recordings
 * back. ConfiguracaoDoServico writes the settings file that ServicoWeb starts the service with.
 * LerArquivos turns each file of a camera folder into frame numbers, times, counts, decode errors
 * and the minute its name gives, and ExpectInteiro and ExpectTempoReal check those results.
 * ServicoWeb fills its temporary folder first, then starts the process in it, then waits until the
 * HTTP side answers before the test goes on.
 */
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace apoio {

// The fixed keys come first, then one FONTE line per source, then extra in its given order, so a
// section header inside extra cannot take in the fixed keys.
fs::path ConfiguracaoDoServico(const fs::path& pasta, const std::vector<std::string>& fontes,
                               const std::vector<std::string>& extra)
{
    const fs::path arquivo = pasta / "c.conf";
    std::ofstream conf(arquivo);
    // The HTTP side stays off unless a test gives it an address.
    conf << "LEGENDA=Servico\nLARGURA=320\nALTURA=240\nTAXA=300000\nENDERECO_WEB=\n";
    for (const auto& fonte : fontes) conf << "FONTE=" << fonte << "\n";
    for (const auto& linha : extra) conf << linha << "\n";
    return arquivo;
}

// Only the last five path components are used: four folders (year, month, day, hour) and the file
// stem; any text that is not a number makes std::stoi throw.
std::chrono::system_clock::time_point MinutoDoNome(const fs::path& caminho, int* sufixo)
{
    // .../<year>/<month>/<day>/<hour>/<MM>[-k].<ext>
    std::vector<std::string> partes;
    for (const auto& parte : caminho) partes.push_back(parte.string());
    const size_t n = partes.size();
    if (n < 5) throw std::runtime_error("nome inesperado: " + caminho.string());
    const std::string nome = caminho.stem().string();
    const auto traco = nome.find('-');
    // For a stem "42-1", traco is 2, so the suffix is 1 and the minute is stoi("42"). Without a
    // dash, substr(0, npos) hands the whole stem to stoi.
    if (sufixo) *sufixo = traco == std::string::npos ? 0 : std::stoi(nome.substr(traco + 1));
    return std::chrono::system_clock::from_time_t(InstanteLocal(std::stoi(partes[n - 5]), std::stoi(partes[n - 4]),
                                                                std::stoi(partes[n - 3]), std::stoi(partes[n - 2]),
                                                                std::stoi(nome.substr(0, traco))));
}

std::string Texto(const ArquivoLido& a)
{
    std::ostringstream s;
    s << a.caminho.filename() << ": " << a.contagem.quadros << " quadros (" << a.contagem.primeiro << " a "
      << a.contagem.ultimo << "), " << a.contagem.ilegiveis << " ilegiveis, " << a.contagem.perdidos
      << " perdidos, " << a.contagem.repetidos << " repetidos, " << a.contagem.foraDeOrdem << " fora de ordem, "
      << a.errosDeDecodificacao << " erros";
    for (const auto& l : a.contagem.lacunas) s << ", lacuna " << l.antes << " -> " << l.depois;
    return s.str();
}

std::vector<ArquivoLido> LerArquivos(const fs::path& pastaDaCamera)
{
    std::vector<ArquivoLido> arquivos;
    for (const auto& caminho : Arquivos(pastaDaCamera)) {
        ArquivoLido a;
        a.caminho = caminho;
        a.numeros = NumerosDosQuadros(caminho, &a.tempos);
        a.contagem = Contar(a.numeros);
        a.errosDeDecodificacao = Sondar(caminho).errosDeDecodificacao;
        a.minuto = MinutoDoNome(caminho, &a.sufixo);
        arquivos.push_back(std::move(a));
    }
    // A file with no readable frame has primeiro -1, so it sorts before the others; stable_sort
    // keeps equal files in the order Arquivos gave.
    std::stable_sort(arquivos.begin(), arquivos.end(), [](const ArquivoLido& a, const ArquivoLido& b) {
        return a.contagem.primeiro < b.contagem.primeiro;
    });
    return arquivos;
}

double Segundos(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b)
{
    return std::chrono::duration<double>(a - b).count();
}

std::vector<std::string> LinhasDaThread(const std::string& saida, int thread)
{
    std::vector<std::string> linhas;
    std::istringstream texto(saida);
    // The quote after the number keeps thread 1 from matching lines of thread 12; only this exact
    // spacing around the colon is matched.
    const std::string marca = "\"thread\" : \"" + std::to_string(thread) + "\"";
    for (std::string linha; std::getline(texto, linha);)
        if (linha.find(marca) != std::string::npos) linhas.push_back(linha);
    return linhas;
}

// Members are built in declaration order (pasta_, porta_, servico_, cliente_), so the folder
// exists before preparar runs and the client gets the chosen port. They are destroyed in reverse,
// so servico_ goes before pasta_.
ServicoWeb::ServicoWeb(const std::vector<std::string>& fontes, std::vector<std::string> extra,
                       const std::string& host, const std::function<void(const fs::path&)>& preparar)
    : porta_(PortaLivre()), cliente_("127.0.0.1", porta_)
{
    if (preparar) preparar(pasta_.Caminho());
    // Ahead of the other lines, which may end in [camera] sections.
    extra.insert(extra.begin(), "ENDERECO_WEB=" + host + ":" + std::to_string(porta_));
    servico_ = std::make_unique<Processo>(
        std::vector<std::string>{ProgramaDoServico(), ConfiguracaoDoServico(pasta_.Caminho(), fontes, extra).string()},
        pasta_.Caminho());
    cliente_.set_connection_timeout(std::chrono::seconds(2));
    cliente_.set_read_timeout(std::chrono::seconds(10));
    // Any HTTP answer counts, whatever its status. This is EXPECT rather than ASSERT, so the
    // object is still built after the 20 s run out, and the test is marked failed.
    EXPECT_TRUE(EsperarAte([&] { return static_cast<bool>(cliente_.Get("/api/saude")); }, std::chrono::seconds(20)))
        << "o servidor web nao respondeu";
}

ServicoWeb::~ServicoWeb() = default;

nlohmann::json ServicoWeb::Json(const std::string& caminho)
{
    const auto r = cliente_.Get(caminho);
    // When there is no answer, the result is null. When the body is not JSON, parse with
    // exceptions off returns a discarded value, which is not an object either.
    if (!r) return nlohmann::json();
    return nlohmann::json::parse(r->body, nullptr, false);
}

std::string ServicoWeb::Parar()
{
    servico_->Sinal(SIGTERM);
    // The deadline is counted on the process's elapsed time, so the process has 15 s from now to
    // exit.
    const Resultado r = servico_->Esperar(servico_->Decorrido() + std::chrono::seconds(15));
    EXPECT_EQ(r.status, 0) << r.erro;
    return r.saida;
}

std::string EstadoDaCamera(ServicoWeb& s, int camera)
{
    const nlohmann::json c = s.Json("/api/cameras/" + std::to_string(camera));
    // Both null and discarded answers fail is_object; value() gives "" when the key is absent.
    return c.is_object() ? c.value("estado", "") : "";
}

// Every frame of the file is readable, in order, none missing or repeated,
// and it decodes without an error.
void ExpectInteiro(const ArquivoLido& a)
{
    EXPECT_GT(a.contagem.quadros, 0) << Texto(a);
    // Every count is zero or more, so a zero sum means each of them is zero.
    EXPECT_EQ(a.contagem.ilegiveis + a.contagem.perdidos + a.contagem.repetidos + a.contagem.foraDeOrdem, 0)
        << Texto(a);
    EXPECT_EQ(a.errosDeDecodificacao, 0) << Texto(a);
}

// The file plays in real time: each frame at the time it was made from the
// file's first frame, as its number says (40 ms a frame), within a tenth of
// a second; a minute file of a 25 fps camera plays for its minute.
void ExpectTempoReal(const ArquivoLido& a)
{
    ASSERT_EQ(a.tempos.size(), a.numeros.size()) << Texto(a);
    double pior = 0;
    size_t onde = 0;
    for (size_t i = 0; i < a.numeros.size(); ++i) {
        if (a.numeros[i] < 0) continue;
        // For example, with primeiro 1000, frame 1025 is expected 1.0 s after the first frame's
        // time. Frames read as -1 are skipped.
        const double esperado = static_cast<double>(a.numeros[i] - a.contagem.primeiro) * 0.040;
        const double desvio = std::abs(a.tempos[i] - a.tempos.front() - esperado);
        // The comma operator records both the worst deviation and the index where it happens.
        if (desvio > pior) pior = desvio, onde = i;
    }
    EXPECT_LE(pior, 0.100) << Texto(a) << ": o quadro " << onde << " toca " << pior << " s fora do seu tempo";
}

// Waits until the service has written a file for each camera.
bool Gravando(const fs::path& pasta, int cameras)
{
    // Returns false after 30 s if any camera's folder still has no file.
    return EsperarAte(
        [&] {
            for (int i = 0; i < cameras; ++i)
                if (Arquivos(pasta / PastaDaCamera(i)).empty()) return false;
            return true;
        },
        std::chrono::seconds(30));
}

}  // namespace apoio
