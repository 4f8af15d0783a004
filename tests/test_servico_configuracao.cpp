// The service's settings file, read by the real corvane-gravar: every error
// is found before any camera starts, named by file and line, exit status 78,
// nothing recorded.
#include "Apoio.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

struct Arquivo {
    const char* nome;
    const char* texto;     // the settings file; "@pasta" stands for the test's folder
    const char* mensagem;  // expected on standard error, after "corvane-gravar: <file>"
};

void PrintTo(const Arquivo& a, std::ostream* os) { *os << a.nome; }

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
                ":2: CERTIFICADO_WEB: nao foi possivel ler /nao/existe.pem"}),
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

}  // namespace
