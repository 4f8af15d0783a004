// The service's settings file, read by the real corvane-gravar: every error
// is found before any camera starts, named by file and line, exit status 78,
// nothing recorded. Good files give each camera its own keys, or the shared
// ones; two cameras of their own record at their own size and under their
// own names.
#include "Apoio.h"
#include "CamerasDeTeste.h"
#include "ConfiguracaoDoServico.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <csignal>
#include <fstream>
#include <sstream>

using namespace apoio;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Arquivo {
    const char* nome;
    const char* texto;     // the settings file; "@pasta" stands for the test's folder
    const char* mensagem;  // expected on standard error, after "corvane-gravar: <file>"
};

void PrintTo(const Arquivo& a, std::ostream* os) { *os << a.nome; }

// A good file and its cameras, one line each (Texto below); and the notes
// expected, after "<file>".
struct ArquivoBom {
    const char* nome;
    const char* texto;
    std::vector<std::string> cameras;
    std::vector<std::string> avisos{};
};

void PrintTo(const ArquivoBom& a, std::ostream* os) { *os << a.nome; }

std::string Texto(const CameraDoServico& c)
{
    std::ostringstream s;
    s << c.nome << " | " << c.fonte << " | " << c.legenda << " | " << c.largura << "x" << c.altura << " | "
      << c.taxa << " | " << c.quadrosPorSegundo << " | "
      << (c.gravacao == ModoDeGravacao::copia ? "copia" : "recodificar");
    return s.str();
}

class ConfiguracaoRuim : public testing::TestWithParam<Arquivo> {};

TEST_P(ConfiguracaoRuim, RecusadaComArquivoELinhaEStatus78)
{
    PastaTemporaria pasta;
    const fs::path conf = pasta.Caminho() / "c.conf";
    std::ofstream(conf) << GetParam().texto;

    const Resultado r = Rodar({ProgramaDoServico(), conf.string()}, pasta.Caminho(), 20s);

    EXPECT_EQ(r.status, 78) << r.erro;
    EXPECT_EQ(r.erro, "corvane-gravar: " + conf.string() + GetParam().mensagem + "\n");
    EXPECT_EQ(r.saida, "");
    EXPECT_FALSE(fs::exists(pasta.Caminho() / "output"));
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ConfiguracaoRuim,
    testing::Values(
        Arquivo{"sem_camera", "LEGENDA=x\n", ": nenhuma camera (FONTE=...) configurada"},
        Arquivo{"chave_desconhecida", "FONTE=a.mp4\nLARGURAA=640\n", ":2: chave desconhecida: LARGURAA"},
        Arquivo{"numero_malformado", "FONTE=a.mp4\n\nALTURA=48O\n",
                ":3: ALTURA deve ser um inteiro de 0 a 2147483647: 48O"},
        Arquivo{"numero_negativo", "FONTE=a.mp4\nTAXA=-1\n", ":2: TAXA deve ser um inteiro de 0 a 2147483647: -1"},
        Arquivo{"numero_grande_demais", "FONTE=a.mp4\nLARGURA=99999999999\n",
                ":2: LARGURA deve ser um inteiro de 0 a 2147483647: 99999999999"},
        Arquivo{"sem_igual", "# comentario\nFONTE=a.mp4\nsem igual\n", ":3: falta '=' em: sem igual"},
        Arquivo{"fonte_vazia", "FONTE=\n", ":1: FONTE vazia"},
        Arquivo{"registro_invalido", "FONTE=a.mp4\nREGISTRO=sim\n", ":2: REGISTRO deve ser 0 ou 1: sim"},
        Arquivo{"espaco_livre_fora_da_faixa", "FONTE=a.mp4\nESPACO_LIVRE_MINIMO=95\n",
                ":2: ESPACO_LIVRE_MINIMO deve ser um inteiro de 0 a 90: 95"},
        Arquivo{"dias_negativos", "FONTE=a.mp4\nDIAS_DE_RETENCAO=-3\n",
                ":2: DIAS_DE_RETENCAO deve ser um inteiro de 0 a 36500: -3"},
        Arquivo{"largura_impar", "FONTE=a.mp4\nLARGURA=641\nALTURA=480\n",
                ":3: erro ao abrir o codificador: largura e altura devem ser pares (641x480)"},
        Arquivo{"largura_zero", "LARGURA=0\nFONTE=a.mp4\n",
                ":1: erro ao abrir o codificador: largura e altura devem ser positivas (0x480)"},
        Arquivo{"extensao_sem_conteiner", "FONTE=a.mp4\nEXTENSAO=xyz\n", ":2: formato de video desconhecido: xyz"},
        Arquivo{"extensao_de_imagem", "EXTENSAO='jpg'\nFONTE=a.mp4\n", ":1: formato de video desconhecido: jpg"},
        // The HTTP side: an address is an IP literal and a port; one that
        // other machines reach needs a user and a password, and the password
        // is only ever a crypt(3) hash.
        Arquivo{"endereco_web_com_nome", "FONTE=a.mp4\nENDERECO_WEB=localhost:80\n",
                ":2: ENDERECO_WEB deve ser IP:porta ([IPv6]:porta), porta de 1 a 65535: localhost:80"},
        Arquivo{"endereco_web_porta_zero", "FONTE=a.mp4\nENDERECO_WEB=127.0.0.1:0\n",
                ":2: ENDERECO_WEB deve ser IP:porta ([IPv6]:porta), porta de 1 a 65535: 127.0.0.1:0"},
        Arquivo{"endereco_web_porta_grande", "FONTE=a.mp4\nENDERECO_WEB=127.0.0.1:99999999999\n",
                ":2: ENDERECO_WEB deve ser IP:porta ([IPv6]:porta), porta de 1 a 65535: 127.0.0.1:99999999999"},
        Arquivo{"endereco_web_sem_porta", "FONTE=a.mp4\nENDERECO_WEB=127.0.0.1\n",
                ":2: ENDERECO_WEB deve ser IP:porta ([IPv6]:porta), porta de 1 a 65535: 127.0.0.1"},
        Arquivo{"rede_sem_senha", "FONTE=a.mp4\nENDERECO_WEB=0.0.0.0:8080\n",
                ":2: ENDERECO_WEB 0.0.0.0:8080 aceita conexoes de fora desta maquina: defina USUARIO_WEB e SENHA_WEB"},
        Arquivo{"rede_ipv6_sem_senha", "FONTE=a.mp4\nENDERECO_WEB=[::]:8080\n",
                ":2: ENDERECO_WEB [::]:8080 aceita conexoes de fora desta maquina: defina USUARIO_WEB e SENHA_WEB"},
        Arquivo{"senha_em_claro", "FONTE=a.mp4\nUSUARIO_WEB=admin\nSENHA_WEB=segredo\n",
                ":3: SENHA_WEB deve ser um hash de crypt(3), como o de 'openssl passwd -6' ou 'mkpasswd', nunca a "
                "senha em claro"},
        Arquivo{"senha_com_metodo_desconhecido", "FONTE=a.mp4\nUSUARIO_WEB=admin\nSENHA_WEB=$9$abc$def\n",
                ":3: SENHA_WEB deve ser um hash de crypt(3), como o de 'openssl passwd -6' ou 'mkpasswd', nunca a "
                "senha em claro"},
        Arquivo{"usuario_sem_senha", "FONTE=a.mp4\nUSUARIO_WEB=admin\n",
                ":2: USUARIO_WEB e SENHA_WEB devem ser dados juntos"},
        Arquivo{"usuario_com_dois_pontos", "FONTE=a.mp4\nUSUARIO_WEB=a:b\n",
                ":2: USUARIO_WEB nao pode ser vazio nem ter ':'"},
        Arquivo{"certificado_ausente", "FONTE=a.mp4\nCERTIFICADO_WEB=/nao/existe.pem\n",
                ":2: CERTIFICADO_WEB: nao foi possivel ler /nao/existe.pem"},
        // One [camera] section per camera: the keys after a header are the
        // camera's, each once; those of the service come before the first.
        Arquivo{"secao_sem_fonte", "[camera]\nNOME=Portao\n[camera]\nFONTE=b.mp4\n", ":1: secao [camera] sem FONTE"},
        Arquivo{"ultima_secao_sem_fonte", "[camera]\nFONTE=a.mp4\n\n[camera]\nNOME=Fundos\n",
                ":4: secao [camera] sem FONTE"},
        Arquivo{"nome_repetido", "[camera]\nNOME=Portao\nFONTE=a.mp4\n[camera]\nFONTE=b.mp4\nNOME=Portao\n",
                ":6: nome de camera repetido: Portao (o da camera 0, linha 2)"},
        Arquivo{"nome_de_outra_camera_por_omissao", "[camera]\nFONTE=a.mp4\n[camera]\nNOME=Cam0\nFONTE=b.mp4\n",
                ":4: nome de camera repetido: Cam0 (o da camera 0, linha 1)"},
        Arquivo{"nome_vazio", "[camera]\nNOME=''\nFONTE=a.mp4\n", ":2: NOME vazio"},
        Arquivo{"nome_fora_de_utf8", "[camera]\nFONTE=a.mp4\nNOME=Port\xe3o\n",
                ":3: NOME deve estar em UTF-8 (o arquivo foi salvo em outra codificacao?)"},
        Arquivo{"nome_fora_de_secao", "NOME=Portao\nFONTE=a.mp4\n", ":1: NOME so vale numa secao [camera]"},
        Arquivo{"chave_desconhecida_na_secao", "[camera]\nFONTE=a.mp4\nLEGENDAA=x\n", ":3: chave desconhecida: LEGENDAA"},
        Arquivo{"chave_do_servico_na_secao", "[camera]\nFONTE=a.mp4\nEXTENSAO=mkv\n",
                ":3: EXTENSAO vale para o servico todo: escreva-a antes da primeira secao [camera]"},
        Arquivo{"chave_repetida_na_secao", "[camera]\nFONTE=a.mp4\nFONTE=b.mp4\n",
                ":3: FONTE repetida nesta secao [camera] (linha 2): falta um [camera]?"},
        Arquivo{"numero_malformado_na_secao", "TAXA=1000\n[camera]\nFONTE=a.mp4\nTAXA=mil\n",
                ":4: TAXA deve ser um inteiro de 0 a 2147483647: mil"},
        Arquivo{"quadros_por_segundo_demais", "[camera]\nFONTE=a.mp4\nQUADROS_POR_SEGUNDO=300\n",
                ":3: QUADROS_POR_SEGUNDO deve ser um inteiro de 0 a 240: 300"},
        Arquivo{"gravacao_desconhecida", "[camera]\nFONTE=a.mp4\nGRAVACAO=copiar\n",
                ":3: GRAVACAO deve ser recodificar ou copia: copiar"},
        Arquivo{"largura_impar_na_segunda_secao",
                "[camera]\nFONTE=a.mp4\n[camera]\nFONTE=b.mp4\nLARGURA=321\nALTURA=240\n",
                ":6: erro ao abrir o codificador: largura e altura devem ser pares (321x240)"},
        Arquivo{"tamanho_compartilhado_impossivel", "ALTURA=0\n[camera]\nFONTE=a.mp4\n",
                ":1: erro ao abrir o codificador: largura e altura devem ser positivas (640x0)"},
        // A camera recorded by copy has no encoder to check, but its files
        // still need a container.
        Arquivo{"copia_sem_conteiner", "EXTENSAO=xyz\n[camera]\nFONTE=a.mp4\nGRAVACAO=copia\n",
                ":1: formato de video desconhecido: xyz"},
        // Cameras are either all FONTE= lines or all sections.
        Arquivo{"fontes_soltas_e_secoes", "FONTE=a.mp4\n[camera]\nFONTE=b.mp4\n",
                ":2: [camera] nao se mistura com FONTE fora de secao (linha 1): ponha cada camera em sua secao "
                "[camera]"},
        Arquivo{"secao_desconhecida", "[Portao]\nFONTE=a.mp4\n",
                ":1: secao desconhecida: [Portao] (cada camera comeca com [camera])"},
        Arquivo{"secao_malformada", "[camera\nFONTE=a.mp4\n", ":1: secao malformada: [camera"}),
    [](const auto& info) { return std::string(info.param.nome); });

class ConfiguracaoBoa : public testing::TestWithParam<ArquivoBom> {};

TEST_P(ConfiguracaoBoa, CadaCameraComAsSuasChavesOuAsCompartilhadas)
{
    PastaTemporaria pasta;
    const fs::path conf = pasta.Caminho() / "c.conf";
    std::ofstream(conf) << GetParam().texto;

    std::vector<std::string> avisos;
    const ::ConfiguracaoDoServico c = LerConfiguracao(conf.string(), avisos);
    EXPECT_NO_THROW(ValidarCodificacao(c));

    std::vector<std::string> cameras;
    for (const auto& camera : c.cameras) cameras.push_back(Texto(camera));
    EXPECT_EQ(cameras, GetParam().cameras);
    std::vector<std::string> esperados;
    for (const auto& aviso : GetParam().avisos) esperados.push_back(conf.string() + aviso);
    EXPECT_EQ(avisos, esperados);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ConfiguracaoBoa,
    testing::Values(
        // The flat file as it has always been: FONTE= lines, and the shared
        // keys wherever they stand.
        ArquivoBom{"fontes_soltas",
                   "LEGENDA=Rua 1\nLARGURA=320\nFONTE=a.mp4\nFONTE=rtsp://eu:x@10.0.0.2/cam\nALTURA=240\nTAXA=300000\n"
                   "EXTENSAO=mkv\n",
                   {"Cam0 | a.mp4 | Rua 1 | 320x240 | 300000 | 0 | recodificar",
                    "Cam1 | rtsp://eu:x@10.0.0.2/cam | Rua 1 | 320x240 | 300000 | 0 | recodificar"}},
        ArquivoBom{"fonte_solta_com_os_padroes", "FONTE=a.mp4\n",
                   {"Cam0 | a.mp4 | CorvaneV3 | 640x480 | 1000000 | 0 | recodificar"}},
        // Sections: the keys before the first one are every camera's
        // defaults; a camera without a name is Cam<its index>.
        ArquivoBom{"secoes_com_os_padroes",
                   "# duas cameras\nLEGENDA=Casa\nTAXA=500000\nENDERECO_WEB=\n\n[camera]\nNOME=Portao\n"
                   "FONTE=rtsp://10.0.0.2/cam\nLARGURA=1280\nALTURA=720\n\n[camera]\nFONTE=b.mp4\n"
                   "LEGENDA=\"Fundos da casa\"\nTAXA=200000\nQUADROS_POR_SEGUNDO=10\nGRAVACAO=recodificar\n",
                   {"Portao | rtsp://10.0.0.2/cam | Casa | 1280x720 | 500000 | 0 | recodificar",
                    "Cam1 | b.mp4 | Fundos da casa | 640x480 | 200000 | 10 | recodificar"}},
        ArquivoBom{"nome_com_espacos_e_acentos", "  [ camera ]  \r\nNOME = 'Portão da frente'\r\nFONTE=a.mp4\r\n",
                   {"Portão da frente | a.mp4 | CorvaneV3 | 640x480 | 1000000 | 0 | recodificar"}},
        // A section may set back what the shared keys set.
        ArquivoBom{"secao_volta_ao_padrao",
                   "QUADROS_POR_SEGUNDO=5\n[camera]\nFONTE=a.mp4\n[camera]\nFONTE=b.mp4\nQUADROS_POR_SEGUNDO=0\n",
                   {"Cam0 | a.mp4 | CorvaneV3 | 640x480 | 1000000 | 5 | recodificar",
                    "Cam1 | b.mp4 | CorvaneV3 | 640x480 | 1000000 | 0 | recodificar"}},
        // Stream copy, for one camera or, shared, for all; a size no encoder
        // could take does not matter to a camera that is not encoded.
        ArquivoBom{"copia_numa_secao", "[camera]\nFONTE=a.mp4\n[camera]\nFONTE=b.mp4\nGRAVACAO=copia\nLARGURA=321\n",
                   {"Cam0 | a.mp4 | CorvaneV3 | 640x480 | 1000000 | 0 | recodificar",
                    "Cam1 | b.mp4 | CorvaneV3 | 321x480 | 1000000 | 0 | copia"}},
        ArquivoBom{"copia_compartilhada", "GRAVACAO=copia\nFONTE=a.mp4\nFONTE=b.mp4\nEXTENSAO=ts\n",
                   {"Cam0 | a.mp4 | CorvaneV3 | 640x480 | 1000000 | 0 | copia",
                    "Cam1 | b.mp4 | CorvaneV3 | 640x480 | 1000000 | 0 | copia"}}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(Configuracao, ArquivoAusente)
{
    PastaTemporaria pasta;
    const Resultado r = Rodar({ProgramaDoServico(), (pasta.Caminho() / "nao.conf").string()}, pasta.Caminho(), 20s);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.erro, "corvane-gravar: " + (pasta.Caminho() / "nao.conf").string() +
                          ": nao foi possivel ler o arquivo\n");
}

TEST(Configuracao, LinhaDeComandoComArgumentosDemais)
{
    const Resultado r = Rodar({ProgramaDoServico(), "a.conf", "b.conf"}, {}, 20s);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.erro.find("uso: corvane-gravar"), std::string::npos) << r.erro;
}

// Quotes, blanks around '=', comments, CRLF line ends and a source with
// spaces and a password: the source reaches the camera whole (its line names
// it), with the password masked.
TEST(Configuracao, AspasEspacosEFinsDeLinhaDoWindows)
{
    PastaTemporaria pasta;
    const fs::path conf = pasta.Caminho() / "c.conf";
    std::ofstream(conf) << "# comentario\r\n  LEGENDA = \"com espacos\"  \r\nEXTENSAO='mkv'\r\n"
                        << "FONTE = rtsp://eu:segredo@127.0.0.1:9/nao existe\r\nPROGRAMA=/usr/bin/CorvaneV3\r\n"
                        << "ENDERECO_WEB=\r\n";
    Processo p({ProgramaDoServico(), conf.string()}, pasta.Caminho());
    const std::string linha = p.LerLinha(20s);
    p.Sinal(SIGTERM);
    const Resultado r = p.Esperar(10s);
    EXPECT_EQ(linha, "{\"status\" : \"erro\",\"thread\" : \"1\",\"descricao\" : \"camera 0 indisponivel: nao foi "
                     "possivel abrir rtsp://eu:***@127.0.0.1:9/nao existe\"}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.saida.find("segredo"), std::string::npos);
    EXPECT_EQ(r.erro, "corvane-gravar: " + conf.string() +
                          ":5: PROGRAMA nao e mais usado: o servico grava no proprio processo\n");
}

// A camera's name, when it has one, goes with its index in its lines.
TEST(Configuracao, NomeDaCameraNasLinhas)
{
    PastaTemporaria pasta;
    const fs::path conf = pasta.Caminho() / "c.conf";
    const std::string fonte = "rtsp://127.0.0.1:" + std::to_string(PortaLivre()) + "/nada";
    std::ofstream(conf) << "ENDERECO_WEB=\n[camera]\nNOME=Portao\nFONTE=" << fonte << "\n";
    Processo p({ProgramaDoServico(), conf.string()}, pasta.Caminho());
    const std::string linha = p.LerLinha(20s);
    p.Sinal(SIGTERM);
    EXPECT_EQ(p.Esperar(10s).status, 0);
    EXPECT_EQ(linha, "{\"status\" : \"erro\",\"thread\" : \"1\",\"descricao\" : \"camera 0 (Portao) indisponivel: "
                     "nao foi possivel abrir " + fonte + "\"}");
}

// The rightmost column, as a fraction of the width, of the bright pixels in
// rows de to ate (fractions of the height) of a file's first frame: how far
// a line of the band's text reaches. -1 when there is none.
double AlcanceDoTexto(const fs::path& arquivo, double de, double ate)
{
    cv::VideoCapture video(arquivo.string());
    cv::Mat quadro, cinza;
    if (!video.read(quadro)) return -1;
    cv::cvtColor(quadro, cinza, cv::COLOR_BGR2GRAY);
    const int primeira = static_cast<int>(de * cinza.rows), ultima = static_cast<int>(ate * cinza.rows);
    int alcance = -1;
    for (int r = primeira; r < ultima; ++r)
        for (int x = 0; x < cinza.cols; ++x)
            if (cinza.at<uint8_t>(r, x) > 70) alcance = std::max(alcance, x);
    return alcance < 0 ? -1 : static_cast<double>(alcance + 1) / cinza.cols;
}

// Two cameras of their own on one live camera: each records at its own size
// with its own label under the band, and goes by its own name on the HTTP
// side; the folders stay Cam0 and Cam1.
TEST(Configuracao, DuasCamerasComTamanhoLegendaENomeProprios)
{
    CameraRtsp camera;
    ServicoWeb s({}, {"[camera]", "NOME=Portao", "FONTE=" + camera.Endereco(), "LEGENDA=P", "", "[camera]",
                      "NOME='Fundos da casa'", "FONTE=" + camera.Endereco(), "LEGENDA=FUNDOS DA CASA DE CAMPO",
                      "LARGURA=480", "ALTURA=360", "TAXA=600000"});
    // A few seconds of frames in each camera's file.
    ASSERT_TRUE(EsperarAte(
        [&] {
            const json c = s.Json("/api/cameras");
            return c.is_array() && c.size() == 2 && c[0]["quadrosGravados"].get<int>() >= 50 &&
                   c[1]["quadrosGravados"].get<int>() >= 50;
        },
        30s));
    const json cameras = s.Json("/api/cameras");
    EXPECT_EQ(cameras[0]["nome"], "Portao");
    EXPECT_EQ(cameras[1]["nome"], "Fundos da casa");
    const auto metricas = s.Cliente().Get("/metrics");
    ASSERT_TRUE(metricas);
    EXPECT_NE(metricas->body.find("camera=\"Fundos da casa\""), std::string::npos) << metricas->body;
    s.Parar();

    const struct {
        int largura, altura;
        bool legendaLonga;
    } esperados[] = {{320, 240, false}, {480, 360, true}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("camera " + std::to_string(i));
        const auto arquivos = Arquivos(s.Pasta() / PastaDaCamera(i));
        ASSERT_FALSE(arquivos.empty());
        const InfoVideo info = Sondar(arquivos.front());
        EXPECT_EQ(info.largura, esperados[i].largura);
        EXPECT_EQ(info.altura, esperados[i].altura);
        // The band (from 91% of the height): the label's line, then the
        // date's, which is as long on both.
        const double legenda = AlcanceDoTexto(arquivos.front(), 0.915, 0.95);
        const double data = AlcanceDoTexto(arquivos.front(), 0.96, 1.0);
        std::cout << "camera " << i << ": legenda ate " << legenda << ", data ate " << data << " da largura\n";
        if (esperados[i].legendaLonga)
            EXPECT_GT(legenda, 0.25);
        else
            EXPECT_LT(legenda, 0.1);
        EXPECT_GT(data, 0.2);
        EXPECT_LT(data, 0.45);
    }
}

}  // namespace
