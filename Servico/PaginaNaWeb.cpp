// The page people use (web/: HTML, CSS and JavaScript modules), served at /
// beside the API, under the same authentication. It is looked for where the
// package installs it, relative to the program (<prefix>/lib/corvane/
// corvane-gravar -> <prefix>/share/corvane/web, so any prefix); the program
// run from its build tree, where there is none, serves the source tree's web/.
#include "ServidorWebEstado.h"

#include <filesystem>
#include <system_error>

using namespace web;

namespace {

std::filesystem::path PastaDaPagina()
{
    std::error_code erro;
    const auto programa = std::filesystem::read_symlink("/proc/self/exe", erro);
    if (!erro) {
        const auto instalada = programa.parent_path() / CORVANE_PAGINA_INSTALADA;
        if (std::filesystem::is_regular_file(instalada / "index.html", erro)) return instalada.lexically_normal();
    }
#ifdef CORVANE_PAGINA_NA_FONTE
    return CORVANE_PAGINA_NA_FONTE;
#else
    return {};
#endif
}

}  // namespace

void web::ResponderSemAutorizacao(const httplib::Request& req, httplib::Response& res)
{
    res.set_header("WWW-Authenticate", "Basic realm=\"corvane\", charset=\"UTF-8\"");
    if (req.path.rfind("/api/", 0) == 0 || req.path == "/metrics") {
        ResponderErro(res, 401, "autenticacao necessaria");
        return;
    }
    // A person at the page, who cancelled the browser's question or gave a
    // wrong password: a sentence, not JSON.
    res.status = 401;
    res.set_content("<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>Corvane</title>"
                    "<p>Usu&aacute;rio ou senha n&atilde;o aceitos. Recarregue a p&aacute;gina para "
                    "entrar de novo.</p></html>",
                    "text/html; charset=utf-8");
}

void ServidorWeb::Estado::Pagina()
{
    auto& s = *servidor;
    s.set_file_extension_and_mimetype_mapping("js", "text/javascript; charset=utf-8");
    s.set_file_extension_and_mimetype_mapping("css", "text/css; charset=utf-8");
    s.set_file_extension_and_mimetype_mapping("html", "text/html; charset=utf-8");
    s.set_file_extension_and_mimetype_mapping("svg", "image/svg+xml");
    // A new version of the page is taken at the next load, not from a cache.
    const std::filesystem::path pasta = PastaDaPagina();
    if (pasta.empty() || !s.set_mount_point("/", pasta.string(), {{"Cache-Control", "no-cache"}})) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
            ResponderErro(res, 404, "a pagina nao esta instalada; a API responde em /api/");
        });
        if (relatar) relatar("erro", "servidor web: pagina nao encontrada em " + pasta.string());
    }
}
